#include "torma/pipeline/pipeline/pipeline.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <utility>

#include <set>
#include <unordered_map>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/common/module_loader.h"
#include "torma/common/phase_times.h"
#include "torma/common/pyrepr.h"
#include "torma/common/spark_sql_lexer.h"
#include "torma/common/strings.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/translator.h"

namespace torma::pipeline {
namespace {

using common::Json;

const Json& required(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end()) throw common::KeyError(common::pyrepr_str(key));
  return *it;
}

std::optional<std::string> optional_text(const Json& data, const char* key) {
  const Json& value = required(data, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw common::TypeError(std::string("pipeline \"") + key + "\" must be a text or null");
  }
  return value.get<std::string>();
}

std::shared_ptr<PipelineSchema> read_with_module(const Json& data) {
  const auto module = common::load_module(kRelationalSchemaModule);
  void* symbol = module->symbol(kSchemaFromDictSymbol);
  if (!symbol) {
    throw common::ImportError(std::string("cannot import name '") + kSchemaFromDictSymbol +
                              "' from '" + kRelationalSchemaModule + "'");
  }
  const auto function = reinterpret_cast<SchemaFromDictFunction>(symbol);
  return std::shared_ptr<PipelineSchema>(function(&data));
}

}  // namespace

Pipeline::Pipeline(std::optional<std::string> target_, std::optional<std::string> cutoff_,
                   std::shared_ptr<PipelineSchema> relational_schema_,
                   std::vector<std::string> output_columns_,
                   std::optional<std::string> primary_table_,
                   std::optional<std::string> row_idx_col_, Json metadata_)
    : target(std::move(target_)),
      cutoff(std::move(cutoff_)),
      relational_schema(std::move(relational_schema_)),
      output_columns(std::move(output_columns_)),
      primary_table(std::move(primary_table_)),
      row_idx_col(std::move(row_idx_col_)),
      metadata(std::move(metadata_)) {
  if (metadata.is_null()) metadata = Json::object();
  if (!metadata.is_object()) throw common::TypeError("pipeline metadata must be a mapping");
}

Json Pipeline::to_dict() const {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json stored_metadata = metadata;
  // A set has no order of its own: stored forms list it in name order.
  if (auto it = stored_metadata.find(SPECIAL_FEATURES);
      it != stored_metadata.end() && it->is_array()) {
    std::vector<Json> names(it->begin(), it->end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    *it = Json(names);
  }
  Json out = Json::object();
  out["target"] = text_or_null(target);
  out["cutoff"] = text_or_null(cutoff);
  out["output_columns"] = output_columns;
  out["primary_table"] = text_or_null(primary_table);
  out["row_idx_col"] = text_or_null(row_idx_col);
  out["metadata"] = std::move(stored_metadata);
  out["relational_schema"] = relational_schema ? relational_schema->to_dict() : Json();
  return out;
}

Pipeline Pipeline::from_dict(const Json& data, const SchemaReader& read_schema) {
  if (!data.is_object()) throw common::TypeError("a pipeline dict form must be a mapping");
  auto target = optional_text(data, "target");
  auto cutoff = optional_text(data, "cutoff");
  const Json& columns = required(data, "output_columns");
  if (!columns.is_array() ||
      !std::all_of(columns.begin(), columns.end(), [](const Json& c) { return c.is_string(); })) {
    throw common::TypeError("pipeline \"output_columns\" must be a list of texts");
  }
  auto primary_table = optional_text(data, "primary_table");
  auto row_idx_col = optional_text(data, "row_idx_col");
  const Json& metadata = required(data, "metadata");
  const Json& schema_dict = required(data, "relational_schema");
  std::shared_ptr<PipelineSchema> schema;
  if (!schema_dict.is_null()) {
    schema = read_schema ? read_schema(schema_dict) : read_with_module(schema_dict);
  }
  return Pipeline(std::move(target), std::move(cutoff), std::move(schema),
                  columns.get<std::vector<std::string>>(), std::move(primary_table),
                  std::move(row_idx_col), metadata);
}

}  // namespace torma::pipeline

namespace torma::pipeline {

namespace {

// The features a statement list is generated for: those asked for (all outputs when none are),
// each an output of the pipeline, which must have its schema.
std::vector<std::string> features_to_generate(const Pipeline& pipeline,
                                              const std::optional<std::vector<std::string>>& selected_features) {
  const std::vector<std::string>& output_columns = pipeline.output_columns;
  std::vector<std::string> features =
      selected_features && !selected_features->empty() ? *selected_features : output_columns;
  if (features.empty()) throw common::ValueError("The pipeline has no feature to generate SQL for");
  const std::set<std::string> outputs(output_columns.begin(), output_columns.end());
  for (const auto& f : features) {
    if (!outputs.count(f)) throw common::KeyError(common::pyrepr_str(f));
  }
  if (!pipeline.relational_schema) throw common::TypeError("the pipeline has no relational schema");
  return features;
}

}  // namespace

std::vector<std::string> Pipeline::generate_sql(
    const std::optional<std::vector<std::string>>& selected_features, common::Json* logging_extras) const {
  const std::vector<std::string> features = features_to_generate(*this, selected_features);
  return relational_schema->generate_sql(features, cutoff, logging_extras, false);
}

std::vector<std::string> Pipeline::generate_numbered_sql(
    const std::optional<std::vector<std::string>>& selected_features) const {
  const std::vector<std::string> features = features_to_generate(*this, selected_features);
  return relational_schema->generate_sql(features, cutoff, nullptr, true);
}

namespace {

// Runs `run` on the statements of generate_numbered_sql while QV_PRIMARY_TABLE is a view of its
// rows numbered (TORMA_ROW_NUMBER) in the order of its scan, unless it carries the numbers
// itself; afterwards it is what it was.
template <typename Run>
auto run_numbered(const Pipeline& pipeline, const engine::SQLContext& sqlContext, const Run& run) {
  const std::vector<std::string> sqls = [&] {
    const common::PhaseTimer timer("statements: generating the numbered SQL");
    return pipeline.generate_numbered_sql();
  }();
  const std::string primary(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
  const std::string row_number(common::QVTormaSpecial::TORMA_ROW_NUMBER);
  const engine::DataFrame original = sqlContext.table(primary);
  const std::vector<std::string> columns = original.columns();
  const bool numbered_here = std::find(columns.begin(), columns.end(), row_number) == columns.end();
  // row_number() OVER () over the table's scan counts the rows in the order they were read or
  // stored, however many threads read them.
  if (numbered_here) {
    sqlContext.create_or_replace_temp_view(
        primary, original.select_expr({"*", "row_number() OVER () - 1 AS " + engine::spark_quote_identifier(row_number)}));
  }
  // Frames bind the views they read when they are made: the primary table's own view can come
  // back as soon as the result is planned.
  struct Restore {
    const engine::SQLContext& context;
    const std::string& name;
    const engine::DataFrame& view;
    bool active;
    ~Restore() {
      try {
        if (active) context.create_or_replace_temp_view(name, view);
      } catch (...) {
        // Putting a view back cannot fail short of the engine failing; the run's own outcome stands.
      }
    }
  } restore{sqlContext, primary, original, numbered_here};
  return run(sqls);
}

}  // namespace

engine::DataFrame Pipeline::execute_in_input_order(
    const engine::SQLContext& sqlContext, common::ProgressReporter* progress, double progress_start,
    double progress_end, const std::function<engine::DataFrame(const std::function<engine::DataFrame()>&)>& guard) const {
  const std::string row_number(common::QVTormaSpecial::TORMA_ROW_NUMBER);
  const std::string row_number_name = engine::spark_quote_identifier(row_number);
  const engine::DataFrame result = run_numbered(*this, sqlContext, [&](const std::vector<std::string>& sqls) {
    const auto run = [&] { return execute(sqlContext, sqls, progress, progress_start, progress_end); };
    return guard ? guard(run) : run();
  });
  // The result ordered and its row numbers dropped by names it has: the frame's columns are
  // known, so nothing binds the long statement again before the rows are read.
  std::vector<std::string> kept;
  for (const std::string& name : result.columns()) {
    if (name != row_number) kept.push_back(engine::spark_quote_identifier(name));
  }
  return result.order_by({row_number_name}).select(kept);
}

engine::Frame Pipeline::collect_in_input_order(
    const engine::SQLContext& sqlContext, common::ProgressReporter* progress, double progress_start,
    double progress_end, const std::function<engine::Frame(const std::function<engine::Frame()>&)>& guard) const {
  const std::string row_number(common::QVTormaSpecial::TORMA_ROW_NUMBER);
  engine::Frame rows = run_numbered(*this, sqlContext, [&](const std::vector<std::string>& sqls) {
    const auto run = [&] {
      engine::Frame collected;
      run_statements(sqlContext, sqls, progress, progress_start, progress_end, nullptr,
                     [&](const std::string& last) { collected = sqlContext.collect_sql(last); });
      return collected;
    };
    return guard ? guard(run) : run();
  });
  // The rows in the order of their numbers as execute_in_input_order sorts them (missing ones
  // first, ties as they came), usually already so; then the numbers dropped, as it drops them.
  // Numbers the run made are integers; a primary table's own may be of any number type.
  const engine::Series& numbers = rows[row_number];
  const auto before = [&](std::size_t a, std::size_t b) {
    if (numbers.is_missing(a) || numbers.is_missing(b)) return numbers.is_missing(a) && !numbers.is_missing(b);
    return numbers.dtype() == engine::DType::INT64 ? numbers.int64_values()[a] < numbers.int64_values()[b]
                                                   : numbers.at(a).as_float() < numbers.at(b).as_float();
  };
  std::vector<std::size_t> order(numbers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::stable_sort(order.begin(), order.end(), before);
    rows = rows.take(order);
  }
  while (rows.drop(row_number)) {
  }
  return rows;
}

namespace {

// How a run lays out its statements. A table that the rest of the run reads once at most is
// not stored: it becomes a common table expression of the statement that reads it (or of the
// statement that one is folded into, in turn), so DuckDB plans them as one query, with the
// reader's filters and projections reaching into it and nothing written in between. A table
// read by several statements stays cached, so that it is computed once.
struct RunLayout {
  enum class Form { Cached, Inlined, View };
  std::vector<Form> form;                  // per CACHE TABLE statement
  std::vector<std::vector<std::size_t>> ctes;  // per statement: the tables folded into it, in order
};

// The text of a query without a trailing semicolon and blanks (it goes between parentheses).
std::string_view bare_query(std::string_view text) {
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == ';')) {
    text.remove_suffix(1);
  }
  return text;
}

// The names a query reads, lower-cased, with how often each is written: every word or quoted
// identifier that is not the qualifier of a column ("t" in t.x). Aliases and column names count
// too; a count too high only keeps a table cached.
struct QueryNames {
  std::unordered_map<std::string, std::size_t> counts;
  bool opens_with_with = false;
};

QueryNames name_mentions(std::string_view query) {
  namespace lex = common::spark_sql;
  QueryNames names;
  auto& counts = names.counts;
  std::optional<std::string> pending;  // the last name, counted unless a dot follows
  bool first = true;
  lex::Lexer lexer(query);
  while (auto token = lexer.next()) {
    if (token->kind == lex::TokenKind::Space || token->kind == lex::TokenKind::Comment) continue;
    if (first) names.opens_with_with = token->kind == lex::TokenKind::Word && common::ascii_iequals(token->value, "WITH");
    first = false;
    const bool dot = token->kind == lex::TokenKind::Punct && query.substr(token->begin, 1) == ".";
    if (pending && !dot) ++counts[*pending];
    pending.reset();
    if (token->kind == lex::TokenKind::Word || token->kind == lex::TokenKind::QuotedIdentifier) {
      pending = common::ascii_lower(token->value);
    }
  }
  if (pending) ++counts[*pending];
  return names;
}

// Reads of a table count each mention of its name as often as the reading statement is itself
// evaluated: once when it is cached or the result, as often as its own table is read otherwise.
RunLayout lay_out_run(const std::vector<std::string>& sqls, const std::vector<engine::SparkStatement>& kinds) {
  const std::size_t n = sqls.size();
  std::vector<std::unordered_map<std::string, std::size_t>> mentions(n);
  std::vector<bool> opens_with_with(n, false);
  for (std::size_t j = 0; j < n; ++j) {
    const std::string_view query = j + 1 < n ? std::string_view(kinds[j].query) : std::string_view(sqls[j]);
    QueryNames names = name_mentions(query);
    opens_with_with[j] = names.opens_with_with;
    if (j > 0) mentions[j] = std::move(names.counts);
  }
  RunLayout layout{std::vector<RunLayout::Form>(n - 1, RunLayout::Form::Cached), std::vector<std::vector<std::size_t>>(n)};
  std::vector<std::size_t> evaluations(n, 1);
  std::vector<std::size_t> home(n);  // the statement that runs a folded table's query
  for (std::size_t j = 0; j < n; ++j) home[j] = j;
  for (std::size_t i = n - 1; i-- > 0;) {
    const std::string key = common::ascii_lower(kinds[i].table);
    std::size_t reads = 0;
    std::optional<std::size_t> reader;
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto it = mentions[j].find(key);
      if (it != mentions[j].end() && evaluations[j] > 0) {
        reads += it->second * evaluations[j];
        reader = j;
      }
      // A later statement that creates the same name again ends this table's readers.
      if (j + 1 < n && common::ascii_lower(kinds[j].table) == key) break;
    }
    if (reads > 1) continue;
    evaluations[i] = reads;
    // A query that opens with WITH neither nests in nor takes another WITH list.
    if (reads == 1 && !opens_with_with[i] && !opens_with_with[home[*reader]]) {
      layout.form[i] = RunLayout::Form::Inlined;
      home[i] = home[*reader];
      layout.ctes[home[i]].push_back(i);
    } else {
      layout.form[i] = RunLayout::Form::View;
    }
  }
  for (auto& list : layout.ctes) std::sort(list.begin(), list.end());
  return layout;
}

// `query` with the folded tables `ctes` before it as a WITH list.
std::string with_tables(const std::vector<std::size_t>& ctes, const std::vector<engine::SparkStatement>& kinds,
                        std::string_view query) {
  if (ctes.empty()) return std::string(query);
  std::string out = "WITH ";
  for (std::size_t k = 0; k < ctes.size(); ++k) {
    if (k > 0) out += ",\n";
    out += engine::spark_quote_identifier(kinds[ctes[k]].table) + " AS (\n";
    out += bare_query(kinds[ctes[k]].query);
    out += "\n)";
  }
  out += "\n";
  out += query;
  return out;
}

}  // namespace

engine::DataFrame Pipeline::execute(const engine::SQLContext& sqlContext, const std::vector<std::string>& sqls,
                                    common::ProgressReporter* progress, double progress_start,
                                    double progress_end, const common::Json* logging_extras,
                                    bool result_into_table) {
  std::optional<engine::DataFrame> result;
  run_statements(sqlContext, sqls, progress, progress_start, progress_end, logging_extras, [&](const std::string& last) {
    result = result_into_table ? sqlContext.sql_into_table(last) : sqlContext.sql(last);
  });
  return *result;
}

void Pipeline::run_statements(const engine::SQLContext& sqlContext, const std::vector<std::string>& sqls,
                              common::ProgressReporter* progress, double progress_start, double progress_end,
                              const common::Json* logging_extras, const std::function<void(const std::string&)>& run_last) {
  if (sqls.empty()) throw common::ValueError("No SQL statement to execute");
  auto& logger = common::get_logger("torma.pipeline.pipeline");
  const Json extras = logging_extras && logging_extras->is_object() ? *logging_extras : Json::object();
  const std::size_t n = sqls.size();
  std::vector<engine::SparkStatement> kinds;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    kinds.push_back(engine::classify_spark_statement(sqls[i]));
    if (kinds.back().kind != engine::SparkStatement::Kind::CacheTable || kinds.back().query.empty()) {
      throw common::ValueError("Every statement but the last must be CACHE TABLE <name> AS <query>");
    }
  }
  const RunLayout layout = lay_out_run(sqls, kinds);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& statement = sqls[i];
    logger.debug(statement, extras);
    if (i + 1 < n) {
      const engine::SparkStatement& kind = kinds[i];
      // A later run (another pipeline with the same table names) replaces the earlier tables.
      if (sqlContext.table_exists(kind.table)) {
        if (sqlContext.is_cached(kind.table)) sqlContext.uncache_table(kind.table);
        sqlContext.drop_temp_view(kind.table);
      }
      const std::string name = engine::spark_quote_identifier(kind.table);
      switch (layout.form[i]) {
        case RunLayout::Form::Inlined:
          break;  // runs within the statement that reads it
        case RunLayout::Form::View:
          sqlContext.create_or_replace_temp_view(name, sqlContext.sql(with_tables(layout.ctes[i], kinds, kind.query)));
          break;
        case RunLayout::Form::Cached:
          sqlContext.sql(layout.ctes[i].empty()
                             ? statement
                             : "CACHE TABLE " + name + " AS\n" + with_tables(layout.ctes[i], kinds, kind.query));
          break;
      }
    } else {
      run_last(with_tables(layout.ctes[i], kinds, statement));
    }
    if (progress) {
      progress->set_progress(common::ProgressState::FEATURE_EXTRACTION,
                             progress_start + (progress_end - progress_start) * double(i + 1) / double(n), "");
    }
  }
}

void Pipeline::trim(const std::vector<std::string>& features, bool skip_size_estimation_update) {
  const std::set<std::string> outputs(output_columns.begin(), output_columns.end());
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& f : features) {
    if (!outputs.count(f)) throw common::KeyError(common::pyrepr_str(f));
    if (seen.insert(f).second) kept.push_back(f);
  }
  if (relational_schema) relational_schema->trim(kept, cutoff, true);
  std::vector<std::string> dropped;
  for (const auto& f : output_columns) {
    if (!seen.count(f)) dropped.push_back(f);
  }
  output_columns = std::move(kept);
  if (skip_size_estimation_update) return;
  auto per_feature = metadata.find(CSV_OUTPUT_BYTES_PER_FEATURE_PER_ROW);
  if (per_feature == metadata.end() || !per_feature->is_object()) return;
  auto per_row = metadata.find(CSV_OUTPUT_BYTES_PER_ROW);
  double removed = 0;
  for (const auto& f : dropped) {
    auto entry = per_feature->find(f);
    if (entry == per_feature->end()) continue;
    if (entry->is_number()) removed += entry->get<double>();
    per_feature->erase(entry);
  }
  if (removed == 0 || per_row == metadata.end() || !per_row->is_number()) return;
  const double old_per_row = per_row->get<double>();
  const double new_per_row = std::max(0.0, old_per_row - removed);
  *per_row = new_per_row;
  auto total = metadata.find(TOTAL_CSV_OUTPUT_BYTES_ESTIMATE);
  if (total == metadata.end() || !total->is_number()) return;
  if (auto rows = metadata.find(ROW_COUNT); rows != metadata.end() && rows->is_number()) {
    *total = new_per_row * rows->get<double>();
  } else if (old_per_row > 0) {
    *total = total->get<double>() * (new_per_row / old_per_row);
  }
}

}  // namespace torma::pipeline
