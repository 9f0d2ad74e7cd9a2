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

// One node's "meta": its members in order, "<null>" for null, "true"/"false" for flags.
using Meta = std::vector<std::pair<std::string, std::string>>;

// The vectors run in parallel: index i in each of them belongs to the same node. ok stays false
// when the text is not valid JSON, and error is then empty.
struct Listed {
  bool ok = false;
  std::string error;
  std::vector<std::string> labels;
  std::vector<std::string> subs;  // "<null>" for null
  std::vector<std::string> kinds;
  std::vector<bool> has_children;
  std::vector<Meta> metas;
};

// The member `key` of a node's meta, or "<absent>".
std::string member(const Meta& m, const std::string& key) {
  for (const auto& [k, v] : m) {
    if (k == key) return v;
  }
  // A missing member must differ from one that is null, so each has its own marker. Neither is an
  // empty string, which could be a real value.
  return "<absent>";
}

Listed read_listing(const std::string& text) {
  Listed l;
  yyjson_doc* d = yyjson_read(text.data(), text.size(), 0);
  if (!d) return l;
  yyjson_val* root = yyjson_doc_get_root(d);
  // The yyjson getters accept null and answer with null, false or zero, so a missing member needs
  // no check of its own before the next call.
  l.ok = yyjson_get_bool(yyjson_obj_get(root, "ok"));
  const char* e = yyjson_get_str(yyjson_obj_get(root, "error"));
  l.error = e ? e : "";
  size_t i, n;
  yyjson_val* v;
  yyjson_arr_foreach(yyjson_obj_get(root, "nodes"), i, n, v) {
    const char* label = yyjson_get_str(yyjson_obj_get(v, "label"));
    const char* sub = yyjson_get_str(yyjson_obj_get(v, "sub"));
    // A missing text still adds an entry. Skipping it would shift the later nodes of this vector
    // against the others.
    l.labels.push_back(label ? label : "?");
    l.subs.push_back(sub ? sub : "<null>");
    const char* kind = yyjson_get_str(yyjson_obj_get(v, "kind"));
    l.kinds.push_back(kind ? kind : "?");
    l.has_children.push_back(yyjson_is_true(yyjson_obj_get(v, "has_children")));
    Meta meta;
    size_t j, m;
    yyjson_val *key, *val;
    yyjson_obj_foreach(yyjson_obj_get(v, "meta"), j, m, key, val) {
      // Whatever is neither a string nor a flag ends up as "<null>", a number included. Tests that
      // look for "<null>" therefore also demand that meta values are strings or flags.
      meta.emplace_back(yyjson_get_str(key), yyjson_is_str(val)    ? yyjson_get_str(val)
                                             : yyjson_is_bool(val) ? (yyjson_get_bool(val) ? "true" : "false")
                                                                   : "<null>");
    }
    l.metas.push_back(meta);
  }
  // By now the texts have been copied into std::string; the pointers yyjson handed out end with
  // the document.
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
    // Without a blank, find gives npos and substr keeps the whole string. With one, "a b" becomes
    // "a", so a catalogue name that itself holds a blank would be shortened.
    out.push_back(s.substr(0, s.find(' ')));
  }
  return out;
}

// [schema].[name] with "]" doubled, as one types a name that holds a dot or a bracket.
std::string two_part(const std::string& schema, const std::string& name) {
  auto quoted = [](const std::string& s) {
    std::string out = "[";
    // Only the closing bracket is doubled, so Prices[EUR] becomes [Prices[EUR]]].
    for (char c : s) out += c == ']' ? std::string("]]") : std::string(1, c);
    return out + "]";
  };
  return quoted(schema) + "." + quoted(name);
}

// As the server's case-insensitive collation orders names.
std::vector<std::string> sorted(std::vector<std::string> v) {
  auto lower = [](std::string s) {
    // tolower is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Names that differ only in case compare equal, and std::sort does not promise their order, so
  // lists compared this way should not hold such pairs.
  std::sort(v.begin(), v.end(), [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return v;
}

class DemoTreeTest : public ServerTest {
 protected:
  // The scenario file is read twice: once for the server to answer from, and once as plain JSON,
  // so that the tests can compare the answers with its catalogue.
  void SetUp() override {
    Serve(zts::Scenario::FromJsonFile(ZELK_SCENARIO_DIR "/demo.json"));
    std::ifstream f(ZELK_SCENARIO_DIR "/demo.json");
    std::stringstream text;
    text << f.rdbuf();
    const std::string s = text.str();
    // yyjson keeps its own copy of the text unless told to parse in place, so the document
    // outlives the local string. The flag lets the scenario file contain comments.
    scenario_ = yyjson_read(s.data(), s.size(), YYJSON_READ_ALLOW_COMMENTS);
    ASSERT_NE(scenario_, nullptr);
    catalogue_ = yyjson_obj_get(yyjson_doc_get_root(scenario_), "catalogue");
    ASSERT_NE(catalogue_, nullptr);
  }
  // This also runs after a failed SetUp; scenario_ is then possibly null, which yyjson_doc_free
  // accepts.
  void TearDown() override { yyjson_doc_free(scenario_); }

  yyjson_val* Catalogue(const char* key) const { return yyjson_obj_get(catalogue_, key); }

  Listed List(const char* kind, const char* database, const char* schema = nullptr,
              const char* obj = nullptr) {
    const std::string conn = Conn("", "sa", "Demo#2024");
    const Listed l = read_listing(take(zelk_core_tree(conn.c_str(), kind, database, schema, obj)));
    // A failed listing is reported but does not end the test. The caller gets whatever was read,
    // so each use of List also checks that the listing answered ok, even where its result is
    // dropped.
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
    // Only the first result of the first batch is read. If any step is missing, the chain yields
    // null, and the function returns no columns and zero rows.
    yyjson_val* rs = yyjson_arr_get(yyjson_obj_get(yyjson_arr_get(yyjson_obj_get(yyjson_doc_get_root(d), "batches"), 0), "results"), 0);
    size_t i, n;
    yyjson_val* v;
    yyjson_arr_foreach(yyjson_obj_get(rs, "columns"), i, n, v) cols.push_back(yyjson_get_str(yyjson_obj_get(v, "name")));
    rows = yyjson_arr_size(yyjson_obj_get(rs, "rows"));
    yyjson_doc_free(d);
    return {cols, rows};
  }

  yyjson_doc* scenario_ = nullptr;
  // Points into scenario_ and is not freed on its own.
  yyjson_val* catalogue_ = nullptr;
};

TEST_F(DemoTreeTest, ServerAndDatabases) {
  const Listed server = List("server", nullptr);
  ASSERT_EQ(server.labels.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // port differs between runs, and the text after the product name is left open.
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

// Every table is reached through its node's meta alone: its rows, its columns and the lists
// under it agree with the demo's other answers, also for the names that hold a dot or a "]".
TEST_F(DemoTreeTest, EveryTableAgreesWithItsRows) {
  const Listed tables = List("tables", "Sales");
  EXPECT_EQ(tables.labels, sorted(names_of(Catalogue("tables"))));
  // The two names are looked up in the meta, not in the labels: a label joins schema and name with
  // a dot, and with Q1.2024 in it there is no telling which dot separates them.
  for (const char* name : {"Q1.2024", "Prices[EUR]"}) {
    EXPECT_NE(std::find_if(tables.metas.begin(), tables.metas.end(),
                           [&](const Meta& m) { return member(m, "name") == name; }),
              tables.metas.end())
        << name;
  }
  for (size_t t = 0; t < tables.labels.size(); ++t) {
    const Meta& m = tables.metas[t];
    const std::string db = member(m, "database"), schema = member(m, "schema"), table = member(m, "name");
    SCOPED_TRACE(table);
    EXPECT_EQ(db, "Sales");
    EXPECT_EQ(schema + "." + table, tables.labels[t]);
    EXPECT_TRUE(tables.has_children[t]);
    // The same name goes out in two forms: bracketed in the SELECT, and plain as the arguments of
    // the listings below.
    const auto [cols, rows] = SelectStar(two_part(schema, table));
    EXPECT_EQ(tables.subs[t], std::to_string(rows) + " rows");
    const Listed columns = List("columns", db.c_str(), schema.c_str(), table.c_str());
    // Compared without sorting: the listing must give the columns in the order SELECT * returns
    // them.
    EXPECT_EQ(columns.labels, cols);
    for (const Meta& c : columns.metas) EXPECT_EQ(member(c, "table"), table);

    const Listed keys = List("keys", db.c_str(), schema.c_str(), table.c_str());
    const Listed indexes = List("indexes", db.c_str(), schema.c_str(), table.c_str());
    const Listed stats = List("statistics", db.c_str(), schema.c_str(), table.c_str());
    List("constraints", db.c_str(), schema.c_str(), table.c_str());
    List("triggers", db.c_str(), schema.c_str(), table.c_str());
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
  // An unknown table is no error: List expects ok here as well, and the listing is simply empty.
  EXPECT_EQ(List("columns", "Sales", "dbo", "NoSuchTable").labels, std::vector<std::string>{});
}

TEST_F(DemoTreeTest, ModulesAndPrincipals) {
  EXPECT_EQ(List("views", "Sales").labels, sorted(names_of(Catalogue("views"))));
  EXPECT_EQ(List("stored_procedures", "Sales").labels, sorted(names_of(Catalogue("procedures"))));
  EXPECT_EQ(List("system_tables", "Sales").labels, std::vector<std::string>{});

  // The lookup uses at(), so a function type in the catalogue that is not in this map throws and
  // fails the test instead of passing under an empty kind.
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
    // Must come before the lookups below, since operator[] would quietly add an empty entry for an
    // unknown name.
    ASSERT_TRUE(functions.count(name));
    EXPECT_EQ(listed.subs[f], functions[name].first);
    seen_kinds.insert(listed.subs[f]);
    // Split at the first dot, so a dot in the function's name stays with the name. The schema must
    // not contain one.
    const std::string schema = name.substr(0, name.find('.')), fn = name.substr(name.find('.') + 1);
    const Listed params = List("function_params", "Sales", schema.c_str(), fn.c_str());
    // A scalar function lists its return value first, as a parameter without a name.
    const size_t returns = functions[name].first == "scalar" ? 1 : 0;
    EXPECT_EQ(params.labels.size(), functions[name].second + returns);
    if (returns) {
      EXPECT_EQ(params.labels[0], "");
    }
  }
  // Guards against a demo catalogue that has lost one of the kinds, which would leave the checks
  // above with nothing to prove for it.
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
  // Jobs are expected in the catalogue's own order, unlike the sorted lists above; names and
  // states are collected in the same loop so that they line up.
  EXPECT_EQ(listed_jobs.labels, jobs);
  EXPECT_EQ(listed_jobs.subs, states);
}

}  // namespace

namespace {

// The listings under a node of each kind that has children.
const std::map<std::string, std::vector<std::string>> kListingsUnder = {
    {"server", {"databases", "system_databases", "logins", "server_roles", "jobs"}},
    {"db", {"tables", "system_tables", "views", "stored_procedures", "functions", "db_users", "db_roles",
            "db_schemas"}},
    {"table", {"columns", "keys", "constraints", "triggers", "indexes", "statistics"}},
    {"view", {"columns"}},
    {"proc", {"function_params"}},
    {"func", {"function_params"}},
};

// The script command's kind for a node's kind.
const std::map<std::string, std::string> kScriptKinds = {
    {"table", "table"}, {"view", "view"}, {"proc", "procedure"}, {"func", "function"}, {"trigger", "trigger"}};

}  // namespace

// A host walks the whole tree from the server node and acts on every object using only what
// each node's "meta" holds: the next listing's arguments, the script and the grid.
TEST_F(DemoTreeTest, WholeTreeWalkedAndActedOnThroughMetaAlone) {
  // A node still to be visited. It carries the kind and the meta but not the label, so the walk
  // cannot lean on display text.
  struct Pending {
    std::string kind;
    Meta meta;
  };
  const Listed server = List("server", nullptr);
  ASSERT_EQ(server.labels.size(), 1u);
  EXPECT_TRUE(server.has_children[0]);
  EXPECT_EQ(server.metas[0], Meta{});
  // The list serves as a queue: children are added at the end while step moves forward, which
  // visits the tree level by level from the server node.
  std::vector<Pending> open = {{"server", {}}};
  std::map<std::string, int> seen = {{"server", 1}};  // nodes per kind
  const std::string conn = Conn("", "sa", "Demo#2024");
  // Indexing stays valid while the list grows, as iterators would not. The limit of 500 steps ends
  // the walk even if nodes kept leading to new ones.
  for (size_t step = 0; step < open.size() && step < 500; ++step) {
    // A copy, not a reference: the push_back further down may reallocate the list while parent is
    // still in use.
    const Pending parent = open[step];
    const std::string database = member(parent.meta, "database");
    const std::string schema = member(parent.meta, "schema");
    const std::string name = member(parent.meta, "name");
    const bool named = parent.kind != "server" && parent.kind != "db";
    bool any = false;
    // at() throws for a kind that is not in the map, so a new kind of node with an expander needs
    // an entry in kListingsUnder.
    for (const std::string& listing : kListingsUnder.at(parent.kind)) {
      SCOPED_TRACE(parent.kind + " " + name + ": " + listing);
      // Listings under the server run in master, because the server node has no database in its
      // meta. Schema and name are passed only below an object; a database node sends null for
      // both.
      const Listed l = List(listing.c_str(), parent.kind == "server" ? "master" : database.c_str(),
                            named ? schema.c_str() : nullptr, named ? name.c_str() : nullptr);
      any = any || !l.labels.empty();
      for (size_t i = 0; i < l.labels.size(); ++i) {
        const std::string& kind = l.kinds[i];
        ++seen[kind];
        // Kinds with no listings must not show an expander, and the others must. Procedures and
        // functions are exempt, as one without parameters may have nothing to show.
        if (!kListingsUnder.count(kind)) {
          EXPECT_FALSE(l.has_children[i]) << kind << " " << l.labels[i];
        } else if (kind != "proc" && kind != "func") {
          EXPECT_TRUE(l.has_children[i]) << kind << " " << l.labels[i];
        }
        EXPECT_FALSE(l.metas[i].empty()) << kind;
        for (const auto& [key, value] : l.metas[i]) {
          // These two members may be null; the others must have a value, because a host passes
          // them on as arguments.
          if (key != "nullable" && key != "key") {
            EXPECT_NE(value, "<null>") << kind << " " << key;
          }
        }
        // The system databases answer as Sales does here: walked once, through Sales.
        if (l.has_children[i] && listing != "system_databases") open.push_back({kind, l.metas[i]});
      }
    }
    // A node that shows an expander has something under it.
    EXPECT_TRUE(any) << parent.kind << " " << name;

    // Acting on the node: its script, and for a table its grid, named by meta alone.
    if (kScriptKinds.count(parent.kind)) {
      SCOPED_TRACE("script of " + parent.kind + " " + name);
      const std::string script_kind = kScriptKinds.at(parent.kind);
      const std::string action = parent.kind == "table" ? "select_top" : "create";
      yyjson_doc* d = nullptr;
      const std::string a = take(zelk_core_script_object(conn.c_str(), database.c_str(), script_kind.c_str(),
                                                          schema.c_str(), name.c_str(), action.c_str()));
      d = yyjson_read(a.data(), a.size(), 0);
      ASSERT_NE(d, nullptr);
      yyjson_val* root = yyjson_doc_get_root(d);
      EXPECT_TRUE(yyjson_is_true(yyjson_obj_get(root, "ok"))) << a.substr(0, 300);
      const char* sql = yyjson_get_str(yyjson_obj_get(root, "sql"));
      if (parent.kind == "table") {
        // The blanks on both sides of the pattern keep a longer name that merely starts the same
        // way from matching.
        EXPECT_NE(std::string(sql ? sql : "").find(" FROM [" + database + "]." + two_part(schema, name) + " "), std::string::npos)
            << (sql ? sql : "");
      }
      yyjson_doc_free(d);
    }
    if (parent.kind == "table") {
      SCOPED_TRACE("grid of " + name);
      const std::string a = take(zelk_core_editgrid_load(conn.c_str(), database.c_str(), schema.c_str(), name.c_str(), 50));
      yyjson_doc* d = yyjson_read(a.data(), a.size(), 0);
      ASSERT_NE(d, nullptr);
      EXPECT_TRUE(yyjson_is_true(yyjson_obj_get(yyjson_doc_get_root(d), "ok"))) << a.substr(0, 300);
      // The grid and the SELECT * answer must hold the same number of rows, which ties the two
      // separate ways of reading a table together.
      EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(d), "rows")), SelectStar(two_part(schema, name)).second);
      yyjson_doc_free(d);
    }
  }
  // Every kind of the demo catalogue was reached.
  for (const char* kind : {"server", "db", "table", "col", "key", "constraint", "trigger", "idx", "stat", "view",
                           "proc", "func", "param", "user", "role", "schema", "login", "srvrole", "job"}) {
    // operator[] gives zero for a kind that was never counted, so a kind that was not reached
    // fails here by name.
    EXPECT_GT(seen[kind], 0) << kind;
  }
}
