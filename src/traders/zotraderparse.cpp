#include "zotraderparse_p.h"

#include "zoservicelogging_p.h"

namespace ZoTraderParse
{

ParseTreeBase::Ptr parseQuery(const QString &query)
{
    ParseState state;
    state.query = query.toUtf8();
    // A U+0000 in the query ends it, as it would end the C string of a scanner fed the bytes.
    const int length = int(qstrnlen(state.query.constData(), uint(state.query.size())));
    scanAndParse(&state, state.query.constData(), length);
    return state.root;
}

void reportParseError(const ParseState *state, const char *message)
{
    qCWarning(ZOSERVICE_SERVICES) << "Parsing" << state->query << "gave:" << message;
}

}
