/*
 * Grammar of the constraint language. This file is the definition: the precedence, the
 * associativity and the behaviour on errors (a complete leading expression is recorded before a
 * trailing token is rejected; nesting deeper than the stack gives "memory exhausted") all follow
 * from the LALR(1) tables bison builds from it with its default reductions.
 *
 * The stack bounds parentheses and the right-associative `and` and `or`, but not the chains of
 * left-associative operators (`a + a + ...`, `a ~~ b ~~ ...`): each of those is reduced as it
 * goes, so a long chain would make a tree of any depth, and evaluating or releasing it would
 * recurse that deep. Every value therefore carries the depth of its tree, and a rule that would
 * build a tree deeper than the stack's own limit fails with "memory exhausted" as well.
 */

%code top {
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
}

%code requires {
#include "zotraderparse_p.h"
}

%code provides {
int zotraderquerylex(ZOTRADERQUERYSTYPE *value, void *scanner);
void zotraderqueryerror(ZoTraderParse::ParseState *state, void *scanner, const char *message);
}

%code {
using namespace ZoTraderParse;

// The parser's stack starts with room for 200 entries and doubles up to this many; a query that
// needs more is refused with "memory exhausted", which bounds the nesting depth of every tree.
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
#define ZO_MAX_TREE_DEPTH YYMAXDEPTH

// Sets `result` to the node made by `make`, one level above its deepest operand, or refuses when
// that is too deep. The parser does not release the operands of a rule whose action gives up, so
// the node is made first and, when refused, deleted together with them.
#define ZO_NODE(result, operandDepth, make)         \
    do {                                            \
        ParseTreeBase *node_ = (make);              \
        const int depth_ = (operandDepth) + 1;      \
        if (depth_ > ZO_MAX_TREE_DEPTH) {           \
            delete node_;                           \
            YYNOMEM;                                \
        }                                           \
        (result).tree = node_;                      \
        (result).depth = depth_;                    \
    } while (0)
#define ZO_LEAF(result, make) ZO_NODE(result, 0, make)
#define ZO_MAX(a, b) ((a) > (b) ? (a) : (b))

void zotraderqueryerror(ParseState *state, void *, const char *message)
{
    reportParseError(state, message);
}
}

%define api.pure full
%define api.prefix {zotraderquery}
%define api.token.prefix {ZOTQ_}
%parse-param {ZoTraderParse::ParseState *state} {void *scanner}
%lex-param {void *scanner}
%expect 0

%union {
    ZoTraderParse::ParseNode node;
    QString *text;
    int integer;
    double decimal;
    bool boolean;
}

%token EQ EQI NEQ NEQI LT GT LEQ GEQ MATCHI SUBSEQ SUBSEQI NOT AND OR IN INI SUBIN SUBINI EXIST MAX MIN
%token <boolean> BOOL_LIT
%token <text> STRING_LIT ID
%token <integer> INT_LIT
%token <decimal> FLOAT_LIT

%type <node> orExpr andExpr cmpExpr inExpr matchExpr addExpr mulExpr unaryExpr primary

/* Values left on the stack when a parse fails are released; nothing outlives it but the root. */
%destructor { delete $$.tree; } <node>
%destructor { delete $$; } <text>

%%

query
    : %empty { state->root.reset(); }
    | orExpr { state->root = ParseTreeBase::Ptr($1.tree); }
    ;

orExpr
    : andExpr OR orExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeOR($1.tree, $3.tree)); }
    | andExpr
    ;

andExpr
    : cmpExpr AND andExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeAND($1.tree, $3.tree)); }
    | cmpExpr
    ;

cmpExpr
    : inExpr EQ inExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCMP($1.tree, $3.tree, ParseTreeCMP::Equal)); }
    | inExpr NEQ inExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCMP($1.tree, $3.tree, ParseTreeCMP::NotEqual)); }
    | inExpr GEQ inExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCMP($1.tree, $3.tree, ParseTreeCMP::GreaterOrEqual)); }
    | inExpr LEQ inExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCMP($1.tree, $3.tree, ParseTreeCMP::LessOrEqual)); }
    | inExpr LT inExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCMP($1.tree, $3.tree, ParseTreeCMP::Less)); }
    | inExpr GT inExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCMP($1.tree, $3.tree, ParseTreeCMP::Greater)); }
    | inExpr EQI inExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCMP($1.tree, $3.tree, ParseTreeCMP::EqualIgnoringCase)); }
    | inExpr NEQI inExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCMP($1.tree, $3.tree, ParseTreeCMP::NotEqualIgnoringCase)); }
    | inExpr
    ;

/* subin and ~subin test whole elements, exactly like in and ~in. */
inExpr
    : matchExpr IN ID { ParseTreeBase *id = new ParseTreeID(*$3); delete $3; ZO_NODE($$, ZO_MAX($1.depth, 1), new ParseTreeIN($1.tree, id, Qt::CaseSensitive)); }
    | matchExpr INI ID { ParseTreeBase *id = new ParseTreeID(*$3); delete $3; ZO_NODE($$, ZO_MAX($1.depth, 1), new ParseTreeIN($1.tree, id, Qt::CaseInsensitive)); }
    | matchExpr SUBIN ID { ParseTreeBase *id = new ParseTreeID(*$3); delete $3; ZO_NODE($$, ZO_MAX($1.depth, 1), new ParseTreeIN($1.tree, id, Qt::CaseSensitive)); }
    | matchExpr SUBINI ID { ParseTreeBase *id = new ParseTreeID(*$3); delete $3; ZO_NODE($$, ZO_MAX($1.depth, 1), new ParseTreeIN($1.tree, id, Qt::CaseInsensitive)); }
    | matchExpr
    ;

matchExpr
    : addExpr '~' addExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeMATCH($1.tree, $3.tree, Qt::CaseSensitive)); }
    | matchExpr MATCHI addExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeMATCH($1.tree, $3.tree, Qt::CaseInsensitive)); }
    | matchExpr SUBSEQ addExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeSubsequenceMATCH($1.tree, $3.tree, Qt::CaseSensitive)); }
    | matchExpr SUBSEQI addExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeSubsequenceMATCH($1.tree, $3.tree, Qt::CaseInsensitive)); }
    | addExpr
    ;

addExpr
    : addExpr '+' mulExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCALC($1.tree, $3.tree, ParseTreeCALC::Add)); }
    | addExpr '-' mulExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCALC($1.tree, $3.tree, ParseTreeCALC::Subtract)); }
    | mulExpr
    ;

mulExpr
    : mulExpr '*' unaryExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCALC($1.tree, $3.tree, ParseTreeCALC::Multiply)); }
    | mulExpr '/' unaryExpr { ZO_NODE($$, ZO_MAX($1.depth, $3.depth), new ParseTreeCALC($1.tree, $3.tree, ParseTreeCALC::Divide)); }
    | unaryExpr
    ;

unaryExpr
    : NOT primary { ZO_NODE($$, $2.depth, new ParseTreeNOT($2.tree)); }
    | primary
    ;

primary
    : '(' orExpr ')' { ZO_NODE($$, $2.depth, new ParseTreeBRACKETS($2.tree)); }
    | EXIST ID { ZO_LEAF($$, new ParseTreeEXIST(*$2)); delete $2; }
    | ID { ZO_LEAF($$, new ParseTreeID(*$1)); delete $1; }
    | INT_LIT { ZO_LEAF($$, new ParseTreeNUM($1)); }
    | FLOAT_LIT { ZO_LEAF($$, new ParseTreeDOUBLE($1)); }
    | STRING_LIT { ZO_LEAF($$, new ParseTreeSTRING(*$1)); delete $1; }
    | BOOL_LIT { ZO_LEAF($$, new ParseTreeBOOL($1)); }
    | MAX ID { ZO_LEAF($$, new ParseTreeMAX2(*$2)); delete $2; }
    | MIN ID { ZO_LEAF($$, new ParseTreeMIN2(*$2)); delete $2; }
    ;

%%
