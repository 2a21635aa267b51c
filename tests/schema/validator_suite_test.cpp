// Runs the public JSON-Schema-Test-Suite against the validator. Every case that needs a document from the suite's
// remote server must fail compilation here: references to other documents are never fetched.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "schema/validator.hpp"
#include "test_support/files.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::read_file;

namespace fs = std::filesystem;
using corvane::schema::compile_schema_validator;
using corvane::schema::ValidatorOptions;
using nlohmann::json;

const fs::path kSuite = fs::path(CORVANE_TESTDATA_DIR) / "json-schema-test-suite";

// Formats we assert; their optional cases must pass as well.
const std::set<std::string> kAssertedFormats = {"date-time", "date", "time", "duration", "email",
                                                "hostname", "ipv4", "ipv6", "uri", "uri-reference",
                                                "uuid", "json-pointer", "relative-json-pointer", "regex"};

// A case raises `total` once and then either raises `passed` or adds one line to `failures`. Cases
// counted in `remote` are also counted in `passed`, because failing to compile was the right
// outcome.
struct Tally {
  int passed = 0;
  int total = 0;
  int remote = 0;  // cases whose schema needs a remote document: compilation failed as it must
  std::vector<std::string> failures;
};

struct DraftResult {
  Tally required;
  Tally optional;
  Tally formats;  // optional/format files of the asserted formats (also counted in `optional`)
};

// Gives the default dialect for a suite directory name. An unlisted name falls through to 2020-12
// without complaint, so a new draft needs a line here as well as in the parameter list at the end.
corvane::schema::SchemaDialect dialect_of(const std::string& draft) {
  using corvane::schema::SchemaDialect;
  if (draft == "draft4") return SchemaDialect::Draft4;
  if (draft == "draft6") return SchemaDialect::Draft6;
  if (draft == "draft7") return SchemaDialect::Draft7;
  if (draft == "draft2019-09") return SchemaDialect::Draft2019_09;
  return SchemaDialect::Draft2020_12;
}

// Compiles each group's schema once and runs its cases against that one validator. If compilation
// fails, the loop still visits the cases, so a broken schema costs as many failures as it has
// cases.
void run_file(const fs::path& file, const std::string& draft, bool optional, bool asserted_format,
              DraftResult& result) {
  const json groups = json::parse(read_file(file));
  const std::string name = fs::relative(file, kSuite / "tests").string();
  ValidatorOptions options;
  // Formats are asserted only for files under optional/; for the required files `format` stays an
  // annotation.
  options.assert_formats = optional;
  options.default_dialect = dialect_of(draft);
  for (const auto& group : groups) {
    const auto& schema = group.at("schema");
    const auto& cases = group.at("tests");
    const std::string text = schema.dump();
    const bool needs_remote = text.find("localhost:1234") != std::string::npos;
    auto validator = compile_schema_validator(schema, options);
    for (const auto& c : cases) {
      const std::string id = name + " | " + group.at("description").get<std::string>() + " | " +
                             c.at("description").get<std::string>();
      bool ok = false;
      bool remote = false;
      std::string why;
      if (!validator) {
        // Both conditions are needed: the schema text names the suite's server, and the compiler
        // blames an external URI. A schema that mentions the server but fails for another reason
        // counts as a failure.
        remote = needs_remote && !validator.error().external_uri.empty();
        ok = remote;
        why = "compile failed: " + validator.error().detail;
      } else {
        const bool expected = c.at("valid").get<bool>();
        const bool fast = validator->is_valid(c.at("data"));
        const auto violations = validator->validate(c.at("data"));
        // The quick check and the full report must both match the suite's verdict, so a
        // disagreement between the two is a failure even when one of them is right.
        ok = fast == expected && violations.empty() == expected;
        why = fmt::format("expected {}, is_valid {}, {} violations", expected, fast, violations.size());
        if (!violations.empty()) why += " first: " + violations.front().schema_location + " " + violations.front().message;
      }
      // Known gap: the contents of A-labels (Punycode decoding and the IDNA2008 context rules) are not checked; that
      // needs Unicode tables we do not carry. Their plain label syntax is.
      const bool known_gap = group.at("description") == "validation of A-label (punycode) host names";
      // One case can land in two tallies. A case from optional/format/ipv4.json counts in
      // `optional` and `formats`, while an A-label host name case counts in `optional` only and so
      // cannot fail the test.
      for (Tally* t : {optional ? &result.optional : &result.required,
                       asserted_format && !known_gap ? &result.formats : nullptr}) {
        if (!t) continue;
        ++t->total;
        if (remote) ++t->remote;
        if (ok) {
          ++t->passed;
        } else {
          t->failures.push_back(id + ": " + why);
        }
      }
    }
  }
}

DraftResult run_draft(const std::string& draft) {
  DraftResult result;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kSuite / "tests" / draft)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting keeps the order of reported failures
  // stable between runs.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    const auto rel = fs::relative(f, kSuite / "tests" / draft).string();
    const bool optional = rel.starts_with("optional/");
    // For optional/format/ipv4.json the stem is "ipv4", which is in the set; a format file whose
    // stem is not listed is still run, but only as optional.
    const bool asserted_format = rel.starts_with("optional/format/") && kAssertedFormats.contains(f.stem().string());
    run_file(f, draft, optional, asserted_format, result);
  }
  return result;
}

// Lists only the optional misses, since the test body reports the required and asserted format
// failures itself. A missed asserted format case therefore shows up in both places.
void print(const std::string& draft, const DraftResult& r) {
  std::cout << fmt::format(
      "[suite] {}: required {}/{} (of which {} expected compile failures: remote documents), optional {}/{} "
      "(remote {}), asserted formats {}/{}\n",
      draft, r.required.passed, r.required.total, r.required.remote, r.optional.passed, r.optional.total,
      r.optional.remote, r.formats.passed, r.formats.total);
  for (const auto& f : r.optional.failures) std::cout << "[suite]   optional miss: " << f << "\n";
}

class JsonSchemaTestSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(JsonSchemaTestSuite, RequiredAndAssertedFormatCasesPass) {
  if (!fs::exists(kSuite / "tests" / GetParam())) GTEST_SKIP() << "JSON-Schema-Test-Suite not found under " << kSuite;
  const DraftResult r = run_draft(GetParam());
  print(GetParam(), r);
  // Without this, a draft directory that exists but holds no required cases would pass with
  // nothing checked.
  EXPECT_GT(r.required.total, 0);
  for (const auto& f : r.required.failures) ADD_FAILURE() << f;
  for (const auto& f : r.formats.failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Drafts, JsonSchemaTestSuite,
                         ::testing::Values("draft4", "draft6", "draft7", "draft2019-09", "draft2020-12"),
                         [](const auto& info) {
                           // GoogleTest does not accept a dash in a parameter name, so
                           // "draft2019-09" becomes "draft2019_09". The parameter itself keeps the
                           // dash, which the directory lookup needs.
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
