// The demo catalogue walked through the object explorer: every listing answers, and its
// answers agree with the scenario's catalogue description and with its SELECT * answers.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "e2e_fixture.h"

using namespace e2e;

namespace {

struct Listed {
  bool ok = false;
  std::string error;
  std::vector<std::string> labels;
  std::vector<std::string> subs;  // "<null>" for null
};

Listed read_listing(const std::string& text) {
  Listed l;
  yyjson_doc* d = yyjson_read(text.data(), text.size(), 0);
  if (!d) return l;
  yyjson_val* root = yyjson_doc_get_root(d);
  l.ok = yyjson_get_bool(yyjson_obj_get(root, "ok"));
  const char* e = yyjson_get_str(yyjson_obj_get(root, "error"));
  l.error = e ? e : "";
  size_t i, n;
  yyjson_val* v;
  yyjson_arr_foreach(yyjson_obj_get(root, "nodes"), i, n, v) {
    const char* label = yyjson_get_str(yyjson_obj_get(v, "label"));
    const char* sub = yyjson_get_str(yyjson_obj_get(v, "sub"));
    l.labels.push_back(label ? label : "?");
    l.subs.push_back(sub ? sub : "<null>");
  }
  yyjson_doc_free(d);
  return l;
}

// The names of an array of the catalogue: strings (up to a blank) or objects' "name".
std::vector<std::string> names_of(yyjson_val* arr) {
  std::vector<std::string> out;
  size_t i, n;
  yyjson_val* v;
  yyjson_arr_foreach(arr, i, n, v) {
    std::string s = yyjson_is_str(v) ? yyjson_get_str(v) : yyjson_get_str(yyjson_obj_get(v, "name"));
    out.push_back(s.substr(0, s.find(' ')));
  }
  return out;
}

// As the server's case-insensitive collation orders names.
std::vector<std::string> sorted(std::vector<std::string> v) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::sort(v.begin(), v.end(), [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return v;
}

class DemoTreeTest : public ServerTest {
 protected:
  void SetUp() override {
    Serve(zts::Scenario::FromJsonFile(ZELK_SCENARIO_DIR "/demo.json"));
    std::ifstream f(ZELK_SCENARIO_DIR "/demo.json");
    std::stringstream text;
    text << f.rdbuf();
    const std::string s = text.str();
    scenario_ = yyjson_read(s.data(), s.size(), YYJSON_READ_ALLOW_COMMENTS);
    ASSERT_NE(scenario_, nullptr);
    catalogue_ = yyjson_obj_get(yyjson_doc_get_root(scenario_), "catalogue");
    ASSERT_NE(catalogue_, nullptr);
  }
  void TearDown() override { yyjson_doc_free(scenario_); }

  yyjson_val* Catalogue(const char* key) const { return yyjson_obj_get(catalogue_, key); }

  Listed List(const char* kind, const char* database, const char* schema = nullptr,
              const char* obj = nullptr) {
    const std::string conn = Conn("", "sa", "Demo#2024");
    const Listed l = read_listing(take(zelk_core_tree(conn.c_str(), kind, database, schema, obj)));
    EXPECT_TRUE(l.ok) << kind << " " << (obj ? obj : "") << ": " << l.error;
    return l;
  }

  // Column names and row count of the demo's SELECT * answer for a table.
  std::pair<std::vector<std::string>, size_t> SelectStar(const std::string& table) {
    const std::string conn = Conn(",\"database\":\"Sales\"", "sa", "Demo#2024");
    const std::string a = take(zelk_core_query(conn.c_str(), nullptr, ("SELECT * FROM " + table).c_str(), 0, 0));
    std::vector<std::string> cols;
    size_t rows = 0;
    yyjson_doc* d = yyjson_read(a.data(), a.size(), 0);
    yyjson_val* rs = yyjson_arr_get(yyjson_obj_get(yyjson_arr_get(yyjson_obj_get(yyjson_doc_get_root(d), "batches"), 0), "results"), 0);
    size_t i, n;
    yyjson_val* v;
    yyjson_arr_foreach(yyjson_obj_get(rs, "columns"), i, n, v) cols.push_back(yyjson_get_str(yyjson_obj_get(v, "name")));
    rows = yyjson_arr_size(yyjson_obj_get(rs, "rows"));
    yyjson_doc_free(d);
    return {cols, rows};
  }

  yyjson_doc* scenario_ = nullptr;
  yyjson_val* catalogue_ = nullptr;
};

TEST_F(DemoTreeTest, ServerAndDatabases) {
  const Listed server = List("server", nullptr);
  ASSERT_EQ(server.labels.size(), 1u);
  EXPECT_EQ(server.labels[0].rfind("127.0.0.1:" + std::to_string(port_) + " (SQL Server Microsoft SQL Server 2022", 0), 0u);

  std::vector<std::string> user_dbs, system_dbs;
  size_t i, n;
  yyjson_val* v;
  yyjson_arr_foreach(Catalogue("databases"), i, n, v) {
    (yyjson_get_int(yyjson_obj_get(v, "id")) > 4 ? user_dbs : system_dbs).push_back(yyjson_get_str(yyjson_obj_get(v, "name")));
  }
  EXPECT_EQ(List("databases", nullptr).labels, sorted(user_dbs));
  EXPECT_EQ(List("system_databases", "master").labels, sorted(system_dbs));
}

TEST_F(DemoTreeTest, EveryTableAgreesWithItsRows) {
  const Listed tables = List("tables", "Sales");
  EXPECT_EQ(tables.labels, sorted(names_of(Catalogue("tables"))));
  for (size_t t = 0; t < tables.labels.size(); ++t) {
    const std::string& name = tables.labels[t];
    SCOPED_TRACE(name);
    const std::string schema = name.substr(0, name.find('.')), table = name.substr(name.find('.') + 1);
    const auto [cols, rows] = SelectStar(name);
    EXPECT_EQ(tables.subs[t], std::to_string(rows) + " rows");
    EXPECT_EQ(List("columns", "Sales", schema.c_str(), table.c_str()).labels, cols);

    const Listed keys = List("keys", "Sales", schema.c_str(), table.c_str());
    const Listed indexes = List("indexes", "Sales", schema.c_str(), table.c_str());
    const Listed stats = List("statistics", "Sales", schema.c_str(), table.c_str());
    List("constraints", "Sales", schema.c_str(), table.c_str());
    List("triggers", "Sales", schema.c_str(), table.c_str());
    // Every key is backed by an index of its name, and every index has its statistics.
    for (const auto& k : keys.labels) {
      EXPECT_NE(std::find(indexes.labels.begin(), indexes.labels.end(), k), indexes.labels.end()) << k;
    }
    for (const auto& ix : indexes.labels) {
      EXPECT_NE(std::find(stats.labels.begin(), stats.labels.end(), ix), stats.labels.end()) << ix;
    }
  }
  const Listed orders = List("triggers", "Sales", "dbo", "Orders");
  EXPECT_EQ(orders.labels, std::vector<std::string>{"trg_Orders_Audit"});
  const Listed checks = List("constraints", "Sales", "dbo", "Customers");
  EXPECT_EQ(checks.labels, (std::vector<std::string>{"CK_Customers_CreditLimit", "DF_Customers_CreatedAt",
                                                      "DF_Customers_IsActive"}));
  EXPECT_EQ(List("columns", "Sales", "dbo", "NoSuchTable").labels, std::vector<std::string>{});
}

TEST_F(DemoTreeTest, ModulesAndPrincipals) {
  EXPECT_EQ(List("views", "Sales").labels, sorted(names_of(Catalogue("views"))));
  EXPECT_EQ(List("stored_procedures", "Sales").labels, sorted(names_of(Catalogue("procedures"))));
  EXPECT_EQ(List("system_tables", "Sales").labels, std::vector<std::string>{});

  const std::map<std::string, std::string> kinds = {
      {"FN", "scalar"}, {"IF", "inline table-valued"}, {"TF", "table-valued"}};
  std::map<std::string, std::pair<std::string, size_t>> functions;  // name: kind, parameters
  size_t i, n;
  yyjson_val* v;
  yyjson_arr_foreach(Catalogue("functions"), i, n, v) {
    functions[yyjson_get_str(yyjson_obj_get(v, "name"))] = {
        kinds.at(yyjson_get_str(yyjson_obj_get(v, "type"))), yyjson_arr_size(yyjson_obj_get(v, "parameters"))};
  }
  const Listed listed = List("functions", "Sales");
  ASSERT_EQ(listed.labels.size(), functions.size());
  std::set<std::string> seen_kinds;
  for (size_t f = 0; f < listed.labels.size(); ++f) {
    const std::string& name = listed.labels[f];
    SCOPED_TRACE(name);
    ASSERT_TRUE(functions.count(name));
    EXPECT_EQ(listed.subs[f], functions[name].first);
    seen_kinds.insert(listed.subs[f]);
    const std::string schema = name.substr(0, name.find('.')), fn = name.substr(name.find('.') + 1);
    const Listed params = List("function_params", "Sales", schema.c_str(), fn.c_str());
    // A scalar function lists its return value first, as a parameter without a name.
    const size_t returns = functions[name].first == "scalar" ? 1 : 0;
    EXPECT_EQ(params.labels.size(), functions[name].second + returns);
    if (returns) {
      EXPECT_EQ(params.labels[0], "");
    }
  }
  EXPECT_EQ(seen_kinds.size(), 3u);

  EXPECT_EQ(List("db_users", "Sales").labels, sorted(names_of(Catalogue("users"))));
  EXPECT_EQ(List("db_roles", "Sales").labels, sorted(names_of(Catalogue("roles"))));
  EXPECT_EQ(List("db_schemas", "Sales").labels, sorted(names_of(Catalogue("schemas"))));
  EXPECT_EQ(List("logins", "master").labels, sorted(names_of(Catalogue("logins"))));
  EXPECT_EQ(List("server_roles", "master").labels, sorted(names_of(Catalogue("server_roles"))));

  std::vector<std::string> jobs, states;
  yyjson_arr_foreach(Catalogue("agent_jobs"), i, n, v) {
    jobs.push_back(yyjson_get_str(yyjson_obj_get(v, "name")));
    states.push_back(yyjson_get_bool(yyjson_obj_get(v, "enabled")) ? "enabled" : "disabled");
  }
  const Listed listed_jobs = List("jobs", "msdb");
  EXPECT_EQ(listed_jobs.labels, jobs);
  EXPECT_EQ(listed_jobs.subs, states);
}

}  // namespace
