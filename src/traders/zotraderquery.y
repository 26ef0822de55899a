/*
 * Grammar of the constraint language. This file is the definition: the precedence, the
 * associativity and the behaviour on errors (a complete leading expression is recorded before a
 * trailing token is rejected; nesting deeper than the stack gives "memory exhausted") all follow
 * from the LALR(1) tables bison builds from it with its default reductions.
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
    ZoTraderParse::ParseTreeBase *node;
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
%destructor { delete $$; } <node> <text>

%%

query
    : %empty { state->root.reset(); }
    | orExpr { state->root = ParseTreeBase::Ptr($1); }
    ;

orExpr
    : andExpr OR orExpr { $$ = new ParseTreeOR($1, $3); }
    | andExpr
    ;

andExpr
    : cmpExpr AND andExpr { $$ = new ParseTreeAND($1, $3); }
    | cmpExpr
    ;

cmpExpr
    : inExpr EQ inExpr { $$ = new ParseTreeCMP($1, $3, ParseTreeCMP::Equal); }
    | inExpr NEQ inExpr { $$ = new ParseTreeCMP($1, $3, ParseTreeCMP::NotEqual); }
    | inExpr GEQ inExpr { $$ = new ParseTreeCMP($1, $3, ParseTreeCMP::GreaterOrEqual); }
    | inExpr LEQ inExpr { $$ = new ParseTreeCMP($1, $3, ParseTreeCMP::LessOrEqual); }
    | inExpr LT inExpr { $$ = new ParseTreeCMP($1, $3, ParseTreeCMP::Less); }
    | inExpr GT inExpr { $$ = new ParseTreeCMP($1, $3, ParseTreeCMP::Greater); }
    | inExpr EQI inExpr { $$ = new ParseTreeCMP($1, $3, ParseTreeCMP::EqualIgnoringCase); }
    | inExpr NEQI inExpr { $$ = new ParseTreeCMP($1, $3, ParseTreeCMP::NotEqualIgnoringCase); }
    | inExpr
    ;

/* subin and ~subin test whole elements, exactly like in and ~in. */
inExpr
    : matchExpr IN ID { $$ = new ParseTreeIN($1, new ParseTreeID(*$3), Qt::CaseSensitive); delete $3; }
    | matchExpr INI ID { $$ = new ParseTreeIN($1, new ParseTreeID(*$3), Qt::CaseInsensitive); delete $3; }
    | matchExpr SUBIN ID { $$ = new ParseTreeIN($1, new ParseTreeID(*$3), Qt::CaseSensitive); delete $3; }
    | matchExpr SUBINI ID { $$ = new ParseTreeIN($1, new ParseTreeID(*$3), Qt::CaseInsensitive); delete $3; }
    | matchExpr
    ;

matchExpr
    : addExpr '~' addExpr { $$ = new ParseTreeMATCH($1, $3, Qt::CaseSensitive); }
    | matchExpr MATCHI addExpr { $$ = new ParseTreeMATCH($1, $3, Qt::CaseInsensitive); }
    | matchExpr SUBSEQ addExpr { $$ = new ParseTreeSubsequenceMATCH($1, $3, Qt::CaseSensitive); }
    | matchExpr SUBSEQI addExpr { $$ = new ParseTreeSubsequenceMATCH($1, $3, Qt::CaseInsensitive); }
    | addExpr
    ;

addExpr
    : addExpr '+' mulExpr { $$ = new ParseTreeCALC($1, $3, ParseTreeCALC::Add); }
    | addExpr '-' mulExpr { $$ = new ParseTreeCALC($1, $3, ParseTreeCALC::Subtract); }
    | mulExpr
    ;

mulExpr
    : mulExpr '*' unaryExpr { $$ = new ParseTreeCALC($1, $3, ParseTreeCALC::Multiply); }
    | mulExpr '/' unaryExpr { $$ = new ParseTreeCALC($1, $3, ParseTreeCALC::Divide); }
    | unaryExpr
    ;

unaryExpr
    : NOT primary { $$ = new ParseTreeNOT($2); }
    | primary
    ;

primary
    : '(' orExpr ')' { $$ = new ParseTreeBRACKETS($2); }
    | EXIST ID { $$ = new ParseTreeEXIST(*$2); delete $2; }
    | ID { $$ = new ParseTreeID(*$1); delete $1; }
    | INT_LIT { $$ = new ParseTreeNUM($1); }
    | FLOAT_LIT { $$ = new ParseTreeDOUBLE($1); }
    | STRING_LIT { $$ = new ParseTreeSTRING(*$1); delete $1; }
    | BOOL_LIT { $$ = new ParseTreeBOOL($1); }
    | MAX ID { $$ = new ParseTreeMAX2(*$2); delete $2; }
    | MIN ID { $$ = new ParseTreeMIN2(*$2); delete $2; }
    ;

%%
