# The column detectors read the engine's in-memory and lazy frames and the shared type
# families of the input auditor; the t-test comes from Boost.Math (header-only).
target_link_libraries(torma.vex.relational_schema PUBLIC torma.engine torma.common.input_auditor
                      Boost::headers)
