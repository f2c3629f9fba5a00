// The hosting service tests use the service test kit.
#pragma once

#include "service_support.hpp"
