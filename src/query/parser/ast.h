// The whole Cypher syntax tree: expressions, patterns and statements.
#pragma once

#include "query/parser/expr.h"
#include "query/parser/pattern.h"
#include "query/parser/statement.h"
