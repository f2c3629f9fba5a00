# The Orca tests are the suite's longest (a screen reader reads every case in turn): started first, they end
# with the rest of the suite rather than after it.
set_tests_properties(settings.screens_speech PROPERTIES COST 1100)
set_tests_properties(settings.speech PROPERTIES COST 1000)
set_tests_properties(settings.fields_speech PROPERTIES COST 900)
