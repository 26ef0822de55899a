// Not an API header: parsing constraint queries into trees.
#ifndef ZOTRADERPARSE_P_H
#define ZOTRADERPARSE_P_H

#include "zoservice_export.h"
#include "zotraderparsetree_p.h"

#include <QByteArray>
#include <QString>

namespace ZoTraderParse
{

/*
 * Parses a constraint. Returns the root of the tree, or null when none was built: for an empty
 * query, and for a syntax error or a nesting too deep for the parser's stack ("memory exhausted")
 * that comes before a complete leading expression. A complete expression followed by a token that
 * cannot continue it still yields that expression's tree. Errors are reported as warnings in
 * "zf.service.services"; bytes that start no token are printed to standard output and skipped.
 * Safe to call from several threads at once: every call has its own parse state.
 */
ZOSERVICE_TESTS_EXPORT ParseTreeBase::Ptr parseQuery(const QString &query);

/*
 * The state of one parse, shared by the scanner and the grammar's actions. It lives on the stack
 * of the parseQuery() call, so every thread (and every nested call) has its own.
 */
struct ParseState {
    QByteArray query; // the query as UTF-8, as the error reports quote it
    ParseTreeBase::Ptr root; // recorded by the grammar's top rule
};

// A tree under construction on the parser's stack, with its depth (a leaf is 1). Trivially
// copyable, as the parser's stack requires; owned by the stack until a rule adopts it.
struct ParseNode {
    ParseTreeBase *tree;
    int depth;
};

// Scans and parses `length` bytes (no zero byte among them); defined beside the scanner.
void scanAndParse(ParseState *state, const char *bytes, int length);

// Reports a syntax error or an exhausted parser stack for the query of `state`.
void reportParseError(const ParseState *state, const char *message);

}

#endif
