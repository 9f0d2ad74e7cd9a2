// The object explorer's table of listings (src/tree/kinds.cpp).
#pragma once

#include "zelk_internal.h"

struct tree_kind {
  const char* name;       // the node_kind that asks for the listing
  const char* kind;       // "kind" of every node
  const char* prefix;     // id prefix
  const char* label_col;  // result column of "label"
  const char* sub_col;    // result column of "sub"
  const char* sql;        // the catalogue statement; "%s" takes an escaped name
  int names;              // 0, or 2 (schema, obj) or 4 (schema, obj, schema, obj)
};

// The listing named exactly (case-sensitive) node_kind, or null.
const tree_kind* tree_find_kind(const char* node_kind);

// k's statement with the escaped names in place: 0, or -1 when it would not fit `size`.
int tree_build_statement(const tree_kind* k, const char* schema, const char* obj, char* out,
                         size_t size);
