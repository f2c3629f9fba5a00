# Where updates come from and the key their signatures must carry. Both are release settings, not
# secrets: the matching secret key stays with whoever signs releases.
set(TARVELO_UPDATE_ENDPOINT "https://releases.tarvelo.dev/latest.json" CACHE STRING "Update manifest address")
set(TARVELO_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDNGN0I1MkIxNjQ5RjcwNwpSV1FIOTBrV0s3WDNRemcvV1VNb29kRUdHYXpSVmhjSW1NSmRQYnJTOTdpMmtBSC90NzcrYXZFWAo="
  CACHE STRING "Base64 of the minisign public key file that signs releases")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/engine/updater.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  TARVELO_UPDATE_ENDPOINT="${TARVELO_UPDATE_ENDPOINT}" TARVELO_UPDATE_PUBKEY="${TARVELO_UPDATE_PUBKEY}")
