# The table plans are composed through the SQL builder.
target_link_libraries(torma.vex.relational_schema PUBLIC torma.pipeline.sql)
