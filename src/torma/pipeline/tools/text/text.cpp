// Text tools: word counts and token counts.
#include "torma/common/functions_enum.h"
#include "torma/pipeline/tools/support.h"

namespace torma::pipeline::tools {
namespace {

using common::SQLFunctions;
using vex::SettingFamily;
using vex::SettingName;

class TextTransformer : public BaseTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = BaseTransformer::attributes();
    a.valid_input_types = types({}, {QVTormaType::TEXT});
    return a;
  }
};

// Blank-separated words; 0 for a blank text (Spark's size(NULL) is -1, so NULL is tested first).
class WordCountTransformer : public TextTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = TextTransformer::attributes();
    a.verbose_name = gettext_noop("Word count");
    a.short_description = gettext_noop("Number of words of the text");
    a.settings = one_switch(SettingName::ENABLE_WORD_COUNT, gettext_noop("Word count"),
                            gettext_noop("Enable word count of text"), SettingFamily::TEXT);
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::INTEGER); }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "word count");
  }
  std::string sql(const Columns&, const Names& names) const override {
    const std::string& x = names.at(0);
    return "CASE WHEN " + x + " IS NULL THEN NULL WHEN regexp_replace(" + x + R"(, '\\s+', '') = '' THEN 0 ELSE )" +
           "size(split(regexp_replace(" + x + R"(, '^\\s+|\\s+$', ''), '\\s+')) END)";
  }
};

// Counts of the n-grams of lower-case word tokens.
template <int N>
class NgramCountsTransformer : public TextTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = TextTransformer::attributes();
    a.settings = one_switch(SettingName::ENABLE_TOKEN_COUNTS, gettext_noop("Token counts"),
                            gettext_noop("Enable token counts of text"), SettingFamily::TEXT, true, true);
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::TOKEN_COUNTS); }
  std::string sql(const Columns&, const Names& names) const override {
    return str(SQLFunctions::TOKEN_COUNTS) + "(" + names.at(0) + ", " + std::to_string(N) + ")";
  }
};

class TokenCountsTransformer : public NgramCountsTransformer<1> {
 public:
  static ToolAttributes attributes() {
    auto a = NgramCountsTransformer<1>::attributes();
    a.verbose_name = gettext_noop("Token counts");
    a.short_description = gettext_noop("Number of occurrences of each word of the text");
    return a;
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "token counts");
  }
};

class BigramTokenCountsTransformer : public NgramCountsTransformer<2> {
 public:
  static ToolAttributes attributes() {
    auto a = NgramCountsTransformer<2>::attributes();
    a.complexity = str(common::FeatureComplexity::ADVANCED_TEXT);
    a.verbose_name = gettext_noop("Token counts");
    a.short_description = gettext_noop("Number of occurrences of each pair of adjacent words of the text");
    return a;
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "bigram token counts");
  }
};

class TrigramTokenCountsTransformer : public NgramCountsTransformer<3> {
 public:
  static ToolAttributes attributes() {
    auto a = NgramCountsTransformer<3>::attributes();
    a.complexity = str(common::FeatureComplexity::ADVANCED_TEXT);
    a.verbose_name = gettext_noop("Token counts");
    a.short_description = gettext_noop("Number of occurrences of each three adjacent words of the text");
    return a;
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "trigram token counts");
  }
};

}  // namespace
}  // namespace torma::pipeline::tools

extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  using namespace torma::pipeline::tools;
  registrar.add<WordCountTransformer>("WordCountTransformer");
  registrar.add<TokenCountsTransformer>("TokenCountsTransformer");
  registrar.add<BigramTokenCountsTransformer>("BigramTokenCountsTransformer");
  registrar.add<TrigramTokenCountsTransformer>("TrigramTokenCountsTransformer");
}
