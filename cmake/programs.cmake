# Every host program answers --help with its usage and exit 0, and a bad option with its usage
# and exit 2. A directory that adds a program registers it here; tovi_check_programs() then adds
# one ctest check a program (tests/programs/check.sh), once every directory has been read.
function(tovi_program target)
  set_property(GLOBAL APPEND PROPERTY TOVI_PROGRAMS ${target})
endfunction()

function(tovi_check_programs)
  get_property(programs GLOBAL PROPERTY TOVI_PROGRAMS)
  foreach(target ${programs})
    add_test(NAME Options.HelpAndBadOption/${target}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/programs/check.sh options $<TARGET_FILE:${target}>)
  endforeach()
endfunction()
