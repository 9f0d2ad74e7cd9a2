// Explorer nodes and the filling of catalogue statements, without a server.
#include <gtest/gtest.h>

#include <string>

#include "tree/tree.h"
#include "exec/exec.h"

namespace {

// The written text is allocated with malloc, as no allocator was passed, and must be freed here. A
// null value cannot be written and becomes "<null>".
std::string written(yyjson_mut_val* v) {
  char* s = yyjson_mut_val_write(v, 0, nullptr);
  std::string out = s ? s : "<null>";
  free(s);
  return out;
}

TEST(TreeNodes, NodeMembersInOrder) {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  zk_tree_ctx ctx{doc, yyjson_mut_arr(doc), nullptr, 0};
  struct Case {
    const char* sub;
    const char* json_sub;
    bool has_children;
  };
  // An empty sub and a null sub are both written as JSON null; has_children does not depend on
  // either.
  for (const Case& c : {Case{"ONLINE", "\"ONLINE\"", true}, Case{"", "null", false},
                        Case{nullptr, "null", true}}) {
    // The whole text is compared, so the order of the members counts as well as their values.
    EXPECT_EQ(written(zk_tree_node_new(&ctx, "db/0", "db", "Sales", c.sub, c.has_children)),
              std::string("{\"id\":\"db/0\",\"kind\":\"db\",\"label\":\"Sales\",\"sub\":") +
                  c.json_sub + ",\"has_children\":" + (c.has_children ? "true" : "false") +
                  ",\"meta\":{}}");
  }
  // The texts are copied: the caller's buffers may change afterwards.
  char label[] = "before";
  yyjson_mut_val* n = zk_tree_node_new(&ctx, "t/1", "table", label, nullptr, true);
  label[0] = 'X';
  // A node that only kept the caller's pointer would now show "Xefore".
  EXPECT_NE(written(n).find("\"label\":\"before\""), std::string::npos);
  yyjson_mut_doc_free(doc);
}

TEST(TreeNodes, AddOnlyToAnArray) {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  zk_tree_ctx ctx{doc, yyjson_mut_arr(doc), nullptr, 0};
  yyjson_mut_val* node = zk_tree_node_new(&ctx, "a/0", "a", "x", nullptr, false);
  // A null target, a target that is not an array and a null node are each refused with -1. The
  // node stays unattached, so the same one can still be added below, and the size of 1 shows that
  // the refused calls added nothing.
  EXPECT_EQ(zk_tree_node_add(nullptr, node), -1);
  EXPECT_EQ(zk_tree_node_add(yyjson_mut_obj(doc), node), -1);
  EXPECT_EQ(zk_tree_node_add(ctx.nodes, nullptr), -1);
  EXPECT_EQ(zk_tree_node_add(ctx.nodes, node), 0);
  EXPECT_EQ(yyjson_mut_arr_size(ctx.nodes), 1u);
  // Without a document there is nothing to allocate from, and the node comes back null.
  zk_tree_ctx no_doc{nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(zk_tree_node_new(&no_doc, "a", "b", "c", "d", true), nullptr);
  yyjson_mut_doc_free(doc);
}

// Letter case, a trailing space and the singular form all count as a different name.
TEST(TreeKinds, LookupIsExact) {
  ASSERT_NE(zk_tree_find_kind("tables"), nullptr);
  EXPECT_STREQ(zk_tree_find_kind("system_databases")->prefix, "sysdb");
  for (const char* k : {"Tables", "table", "tables ", "", "server"}) EXPECT_EQ(zk_tree_find_kind(k), nullptr) << k;
  EXPECT_EQ(zk_tree_find_kind(nullptr), nullptr);
}

TEST(TreeKinds, NamesFillThePlaceholdersOnce) {
  const zk_tree_kind* k = zk_tree_find_kind("constraints");
  ASSERT_NE(k, nullptr);
  // The statement names the schema and table in both halves of its UNION ALL, so each name is
  // filled in twice.
  char out[8192];
  // A name holding a placeholder of its own is placed as it is, never expanded again.
  ASSERT_EQ(zk_tree_build_statement(k, "s%s", "o%d", out, sizeof out), 0);
  const std::string s = out;
  EXPECT_NE(s.find("WHERE s.name = N's%s' AND tb.name = N'o%d' UNION ALL"), std::string::npos) << s;
  EXPECT_NE(s.find("WHERE s.name = N's%s' AND tb.name = N'o%d' ORDER BY 1"), std::string::npos) << s;
  // A statement that would not fit is refused, never sent cut.
  char small[64];
  EXPECT_EQ(zk_tree_build_statement(k, "dbo", "T", small, sizeof small), -1);
  // The statement for jobs has no placeholders: the names are ignored and the text comes out byte
  // for byte.
  const zk_tree_kind* plain = zk_tree_find_kind("jobs");
  ASSERT_EQ(zk_tree_build_statement(plain, "ignored", "ignored", out, sizeof out), 0);
  EXPECT_STREQ(out, plain->sql);
}

}  // namespace
