#pragma once
// Shape checks of the dict forms that records are written to and read from, and of the
// relationship document. `check(data)` returns normally for a document of the right shape and
// otherwise raises common::DataError, whose path names the offending key (outermost first) and
// whose reason says what is wrong. `convert(data)` checks and gives the mapping back unchanged:
// records build their dict form through it.
//
// Shapes (null stands for Python's None; "integer" also admits a float without fractional part):
//   Duration form   {"duration": integer, "time_unit": TimeUnit name, "is_original"?: bool|null}
//   JoinDict        {"table_name": text, "left_keys": [text], "right_keys": [text],
//                    "join_type": text|null, "alias": text|null}
//   RelationshipDict {"left_keys": [text], "right_keys": [text], "type": Relationships kind,
//                    "ambiguous"?: bool|null}
//   ColumnDefinitionDict {"inputs": [[text, text]], "classname": text|null,
//                    "arguments": mapping (its "fdw_meta"/"bhg_meta", when set, Duration forms),
//                    "join": JoinDict|null}
//   ColumnDict      {"dtype": text, "table_name": text, "name": text,
//                    "definition": ColumnDefinitionDict, "metadata": mapping,
//                    "fdw"?: Duration form|null|{}, "bhg"?: Duration form|null|{},
//                    "raw_table_name"?: text|null}
//   TableDict       {"name": text, "group_by": [[text, text]]|null, "columns": {text: ColumnDict},
//                    "foreign_keys": {text: [RelationshipDict]}, "time_index": [text]|null,
//                    "metadata": mapping, "fdw_windows"?: [Duration form]|null,
//                    "bhg"?: Duration form|[Duration form|null]|null,
//                    "cutoff_rounding"?: Duration form|null, "raw_table_name"?: text|null,
//                    "join_by"?: [text]|null, "is_user_defined_table"?: bool|null}
//   RelationalSchemaDict {"tables": {text: TableDict}}
//   RelationshipsDict {"foreign_keys": {text: {text: [{"left_keys": [text], "right_keys": [text],
//                    "type"?: Relationships kind|null}]}},
//                    "time_index"?: {text: [text, text|null]}}
// Keys marked "?" may be missing. Keys not listed are refused ("is not allowed").
#include "torma/common/exceptions.h"
#include "torma/common/json.h"

namespace torma::pipeline {

#define TORMA_DICT_VALIDATOR(Name)                         \
  struct Name {                                            \
    static void check(const common::Json& data);           \
    static common::Json convert(common::Json data) {       \
      check(data);                                         \
      return data;                                         \
    }                                                      \
  }

TORMA_DICT_VALIDATOR(DurationDict);
TORMA_DICT_VALIDATOR(JoinDict);
TORMA_DICT_VALIDATOR(RelationshipDict);
TORMA_DICT_VALIDATOR(ColumnDefinitionDict);
TORMA_DICT_VALIDATOR(ColumnDict);
TORMA_DICT_VALIDATOR(TableDict);
TORMA_DICT_VALIDATOR(RelationalSchemaDict);
TORMA_DICT_VALIDATOR(RelationshipsDict);

#undef TORMA_DICT_VALIDATOR

}  // namespace torma::pipeline
