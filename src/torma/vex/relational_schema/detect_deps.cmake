# The column detectors read the engine's in-memory and lazy frames and the shared type
# families of the input auditor; the t-test comes from Boost.Math (header-only).
if(TARGET torma.common.input_auditor)
  target_link_libraries(torma.vex.relational_schema PUBLIC torma.engine torma.common.input_auditor
                        Boost::headers)
else()
  # A partial configuration (TORMA_ONLY) without the input auditor: build the rest of the
  # module and leave the detectors out.
  message(WARNING "torma.vex.relational_schema: torma.common.input_auditor not configured; "
                  "the column detectors are left out of this build")
  foreach(target IN ITEMS torma.vex.relational_schema torma.vex.relational_schema.tests)
    if(TARGET ${target})
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources EXCLUDE REGEX "(^|/)detect_[^/]*\\.cpp$")
      set_target_properties(${target} PROPERTIES SOURCES "${sources}")
    endif()
  endforeach()
endif()
