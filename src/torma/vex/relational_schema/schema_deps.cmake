# Schema creation and table profiling use the common data services: the input checks,
# relationship detection, the derivation log and the profiling-metadata filter.
set(schema_services torma.common.input_auditor torma.common.link_finder
                    torma.common.quarn_journal torma.common.profile_sifter)
set(schema_services_missing "")
foreach(service IN LISTS schema_services)
  if(NOT TARGET ${service})
    list(APPEND schema_services_missing ${service})
  endif()
endforeach()

if(schema_services_missing STREQUAL "")
  target_link_libraries(torma.vex.relational_schema PUBLIC ${schema_services})
else()
  # A partial configuration (TORMA_ONLY) without the services: build the rest of the module
  # and leave schema creation and profiling out.
  message(WARNING "torma.vex.relational_schema: ${schema_services_missing} not configured; "
                  "schema creation and table profiling are left out of this build")
  set(schema_service_sources schema_create.cpp table_profile.cpp)
  set(schema_service_tests schema_create_test.cpp table_profile_test.cpp)
  foreach(pair IN ITEMS "torma.vex.relational_schema;schema_service_sources"
                        "torma.vex.relational_schema.tests;schema_service_tests")
    list(GET pair 0 target)
    list(GET pair 1 files_var)
    if(TARGET ${target})
      get_target_property(sources ${target} SOURCES)
      foreach(file IN LISTS ${files_var})
        list(FILTER sources EXCLUDE REGEX "(^|/)${file}$")
      endforeach()
      set_target_properties(${target} PROPERTIES SOURCES "${sources}")
    endif()
  endforeach()
endif()
