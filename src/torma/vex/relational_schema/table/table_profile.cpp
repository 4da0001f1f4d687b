#include "torma/vex/relational_schema/table/table_profile.h"

#include <algorithm>

#include "torma/common/enums.h"
#include "torma/common/profile_sifter/profile_sifter.h"
#include "torma/engine/frame.h"
#include "torma/vex/relational_schema/table/additional_fdws.h"
#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/relational_schema/detect/detect_category_pairs.h"
#include "torma/vex/relational_schema/detect/detect_column_types.h"
#include "torma/vex/relational_schema/detect/detect_date_metadata.h"
#include "torma/vex/relational_schema/detect/detect_redundant_categoricals.h"

namespace torma::vex {

using common::Json;

TablePtr create_table(const engine::DataFrame& df, std::int64_t row_count,
                      const std::string& table_name, const TableProfileArgs& args) {
  // Column name to engine type, from the full frame's schema.
  std::map<std::string, engine::DataType> columns;
  for (const auto& field : df.schema().fields) columns.emplace(field.name, field.data_type);
  auto column_type = [&](const std::string& name) -> const engine::DataType& {
    auto it = columns.find(name);
    if (it == columns.end()) throw common::KeyError("'" + name + "'");
    return it->second;
  };

  auto dtypes = std::make_shared<ColumnMap>();
  const common::EDAMetadataFilter metadata_filter(args.table_metadata);
  const bool has_table_metadata = json_truth(args.table_metadata);

  const auto [sample_raw, dtype_df_row_count] =
      subsample_df(df, row_count, DATATYPE_DETECTION_SAMPLE_SIZE);
  const engine::DataFrame sample = cast_spark_datetime_columns_to_string(sample_raw);
  engine::Frame dtype_df = sample.collect();

  const std::optional<Duration> single_gap =
      std::holds_alternative<Duration>(args.bhg)
          ? std::optional<Duration>(std::get<Duration>(args.bhg))
          : std::nullopt;

  const Json& logging_extras = log_extras(args.logging_extras);
  double progress_start = args.progress_start;
  for (const auto& colname : dtype_df.columns()) {
    Json filtered_metadata = nullptr;
    if (has_table_metadata) filtered_metadata = metadata_filter.filter_metadata(colname);

    auto [dtype, metadata_value] =
        detect_dtype(dtype_df, table_name, dtype_df_row_count, colname, column_type(colname),
                     args.foreign_keys.get(), args.time_index, logging_extras,
                     filtered_metadata);
    auto metadata = std::make_shared<Json>(std::move(metadata_value));
    if (!metadata->is_object()) *metadata = Json::object();

    if (auto it = metadata->find("max_valcount"); it != metadata->end()) {
      if (dtype_df_row_count == 0) {
        *it = 0;
      } else {
        // The scale first, then the product: the same rounding as scaling in place.
        *it = it->get<double>() *
              (static_cast<double>(row_count) / static_cast<double>(dtype_df_row_count));
      }
    }
    if (dtype == common::QVTormaType::DATETIME) {
      std::optional<std::string> date_format;
      if (auto it = metadata->find("date_format"); it != metadata->end() && it->is_string()) {
        date_format = it->get<std::string>();
      }
      Json date_meta = get_date_col_meta(sample, colname, column_type(colname), date_format);
      for (auto& [key, value] : date_meta.items()) (*metadata)[key] = value;
      (*metadata)["nunique"] = dtype_df[colname].nunique(/*dropna=*/false);
    }
    if (json_truth(filtered_metadata)) {
      const std::string date_key(common::MetadataKeys::DATE_FORMAT);
      if (filtered_metadata.is_object() && filtered_metadata.contains(date_key)) {
        (*metadata)[date_key] = filtered_metadata.at(date_key);
      }
      (*metadata)[std::string(common::MetadataKeys::EDA_METADATA)] = filtered_metadata;
    }

    ColumnArgs column_args{
        .dtype = std::string(dtype),
        .table_name = table_name,
        .name = colname,
        .definition = std::make_shared<ColumnDefinition>(Inputs{{table_name, colname}}),
        .metadata = metadata,
        .bhg = single_gap,
    };
    dtypes->insert_or_assign(colname, Column::create(std::move(column_args)));

    if (args.progress) {
      progress_start += args.progress_step;
      args.progress->set_progress(common::ProgressState::TYPE_DETECTION, progress_start,
                                  "Detecting column type: " + table_name + "." + colname);
    }
  }

  const auto redundant = detect_redundant_categorical_features(dtype_df, *dtypes);
  for (const auto& name : redundant.redundant) {
    dtypes->at(name)->dtype = std::string(common::QVTormaType::REDUNDANT_CATEGORICAL);
  }

  Gaps original_bhgs;
  if (const auto* list = std::get_if<GapList>(&args.bhg)) {
    original_bhgs = *list;
  } else {
    original_bhgs.push_back(single_gap);
  }

  std::optional<std::vector<Duration>> fdw_windows = args.fdw_windows;
  TableGap bhg = args.bhg;
  if (args.search_additional_fdws && fdw_windows && !fdw_windows->empty() && args.time_index &&
      !args.time_index->empty()) {
    const Json& time_index_meta = *dtypes->at(args.time_index->front())->metadata;
    auto [windows, gaps] =
        generate_additional_fdws(*fdw_windows, original_bhgs, time_index_meta, args.is_rqa);
    fdw_windows = std::move(windows);
    bhg = GapList(std::move(gaps));
  }

  std::vector<std::optional<Duration>> distinct;
  for (const auto& gap : original_bhgs) {
    if (std::find(distinct.begin(), distinct.end(), gap) == distinct.end()) distinct.push_back(gap);
  }
  if (distinct.size() == 1 && !args.is_rqa) {
    if (original_bhgs.front()) {
      bhg = *original_bhgs.front();
    } else {
      bhg = std::monostate{};
    }
  }

  auto table_meta = std::make_shared<Json>(Json::object());
  (*table_meta)["row_count"] = row_count;
  (*table_meta)["date_range_seconds"] =
      args.time_index_size ? Json(*args.time_index_size) : Json(nullptr);
  (*table_meta)["pushdown_flag"] =
      args.is_pushdown_possible ? Json(*args.is_pushdown_possible) : Json(nullptr);
  std::optional<std::int64_t> budget;
  if (args.max_catstats_composition_allowed) budget = *args.max_catstats_composition_allowed;
  Json pairs = Json::array();
  for (const auto& [numeric, categorical] : detect_catstats_pairs(dtype_df, *dtypes, budget)) {
    pairs.push_back(Json::array({numeric, categorical}));
  }
  (*table_meta)["catstats_pairs"] = std::move(pairs);

  TableArgs table_args;
  table_args.name = table_name;
  table_args.group_by = args.group_by;
  table_args.columns = dtypes;
  table_args.foreign_keys = args.foreign_keys;
  table_args.time_index = args.time_index;
  table_args.cutoff_rounding = args.cutoff_rounding;
  table_args.metadata = table_meta;
  table_args.fdw_windows = fdw_windows;
  table_args.bhg = bhg;
  table_args.is_user_defined_table = args.is_user_defined_table;
  return std::make_shared<Table>(std::move(table_args));
}

}  // namespace torma::vex
