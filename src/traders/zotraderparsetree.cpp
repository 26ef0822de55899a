/*
 * Evaluates constraint trees against one candidate, renders them as text for debugging, and
 * prepares strings and metadata values for the language. An operator node gives each operand a
 * fresh child context, evaluates into it, then reads the kind and the value field that belongs to
 * it. A false return means "no result", which differs from a boolean false; a failing operand
 * makes its parent fail too, so a context may be read only after true. Child contexts share the
 * candidate and the range table, which `max` and `min` fill on first use. Nodes keep no evaluation
 * state; everything that changes sits in the contexts.
 */
#include "zotraderparsetree_p.h"

#include "zoapplicationtrader.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ZoTraderParse
{

// ---- evaluation helpers ------------------------------------------------------------------

namespace
{

// Two decimals count as equal when they differ by at most a 1e-12 fraction of the smaller
// magnitude; this keeps 0.1 + 0.2 equal to 0.3 while 0 equals only 0.
bool nearlyEqual(double a, double b)
{
    // Scaling the difference up, rather than dividing by a magnitude, needs no special case for
    // zero. For 0.1 + 0.2 against 0.3 the difference is about 5.6e-17, scaled to 5.6e-5, well
    // below 0.3. With 0 on one side the limit is 0, so only an exact match passes. NaN equals
    // nothing, itself included.
    return std::fabs(a - b) * 1e12 <= std::min(std::fabs(a), std::fabs(b));
}

// Integer arithmetic of the language is 32-bit two's complement and wraps; doing it in unsigned
// arithmetic keeps the overflow defined.
int wrappingAdd(int a, int b)
{
    // 2147483647 + 1 comes out as -2147483648.
    return int(quint32(a) + quint32(b));
}

// Serves both the `-` operator and the integer distances in evaluateExtreme().
int wrappingSubtract(int a, int b)
{
    return int(quint32(a) - quint32(b));
}

int wrappingMultiply(int a, int b)
{
    return int(quint32(a) * quint32(b));
}

// Division by zero gives 0 and the one overflowing quotient wraps back to the smallest integer,
// so no query can trap the process.
int safeDivide(int a, int b)
{
    // Checked first because an integer division by zero is undefined and stops the process on
    // common processors.
    if (b == 0) {
        return 0;
    }
    // -2147483648 / -1 would be 2147483648, one more than an int holds, and is as undefined as
    // dividing by zero.
    if (a == std::numeric_limits<int>::min() && b == -1) {
        return a;
    }
    return a / b;
}

// Strings, both list kinds and a context without a value are left out, so ParseTreeCALC fails on
// them.
bool isArithmeticKind(int kind)
{
    return kind == EvalContext::Decimal || kind == EvalContext::Integer || kind == EvalContext::Boolean;
}

// In arithmetic a boolean stands for 1 or -1 in the kind of the other operand.
double asDecimal(const EvalContext &c)
{
    // The default branch stands for booleans alone: ParseTreeCALC has turned away the other kinds
    // with isArithmeticKind() before it converts.
    switch (c.kind) {
    case EvalContext::Decimal:
        return c.decimal;
    case EvalContext::Integer:
        return c.integer;
    default:
        return c.boolean ? 1.0 : -1.0;
    }
}

// Call it only when neither operand is a decimal. A decimal would fall into the boolean branch and
// be read from the wrong field.
int asInteger(const EvalContext &c)
{
    return c.kind == EvalContext::Integer ? c.integer : (c.boolean ? 1 : -1);
}

// Changes `a` only. ParseTreeCMP calls it twice with the operands swapped, so whichever side is
// the integer gets converted; once both are decimals the second call does nothing.
void promoteIntegerToDecimal(EvalContext &a, const EvalContext &b)
{
    if (a.kind == EvalContext::Integer && b.kind == EvalContext::Decimal) {
        a.decimal = a.integer;
        a.kind = EvalContext::Decimal;
    }
}

// There is no truth value for numbers or strings: an operand that evaluates well but to another
// kind counts as a failure, so `1 and true` has no result.
bool evaluateBoolean(const ParseTreeBase *node, EvalContext &c)
{
    return node->evaluate(c) && c.kind == EvalContext::Boolean;
}

// The right operand is not evaluated when the left one fails; the kinds are checked only after
// both have succeeded.
bool evaluateStrings(const ParseTreeBase *left, const ParseTreeBase *right, EvalContext &l, EvalContext &r)
{
    return left->evaluate(l) && right->evaluate(r) && l.kind == EvalContext::String && r.kind == EvalContext::String;
}

// The extremes of `name` over the offers, collected on first use within one candidate's
// evaluation. Null when the candidate's value is not numeric or no offer has a value.
const PropertyRange *propertyRange(const EvalContext &context, const QString &name, const QVariant &value)
{
    const int type = value.userType();
    // The candidate's own value decides whether a range is wanted and of which kind, before any
    // offer is looked at. A missing table or candidate gives null instead of a crash.
    if ((type != QMetaType::Int && type != QMetaType::Double) || !context.ranges || !context.candidate) {
        return nullptr;
    }
    auto it = context.ranges->constFind(name);
    if (it == context.ranges->constEnd()) {
        PropertyRange range;
        // Entries are keyed by name alone while their kind comes from this candidate's value. A
        // table reused for a candidate whose value has the other type would return a range of the
        // wrong kind.
        range.kind = type == QMetaType::Int ? PropertyRange::IntegerEmpty : PropertyRange::DecimalEmpty;
        const ConstraintCandidate *candidate = context.candidate;
        const int count = candidate->offerCount();
        for (int i = 0; i < count; ++i) {
            const QVariant v = candidate->offerProperty(i, name);
            // An offer without the property is passed over rather than counted as 0, which would
            // drag the minimum down.
            if (!v.isValid()) {
                continue;
            }
            switch (range.kind) {
            case PropertyRange::IntegerEmpty:
                range.kind = PropertyRange::Integer;
                // The first value seeds both extremes, so the zeros PropertyRange starts with
                // never take part: offers of 5 and 9 give 5 to 9, not 0 to 9.
                range.integerMinimum = range.integerMaximum = v.toInt();
                break;
            case PropertyRange::DecimalEmpty:
                range.kind = PropertyRange::Decimal;
                range.decimalMinimum = range.decimalMaximum = v.toDouble();
                break;
            case PropertyRange::Integer: {
                const int n = v.toInt();
                range.integerMinimum = std::min(range.integerMinimum, n);
                range.integerMaximum = std::max(range.integerMaximum, n);
                break;
            }
            case PropertyRange::Decimal: {
                const double d = v.toDouble();
                // A NaN is neither less nor greater, so one that comes after the first value
                // leaves both extremes alone.
                if (d < range.decimalMinimum) {
                    range.decimalMinimum = d;
                }
                if (d > range.decimalMaximum) {
                    range.decimalMaximum = d;
                }
                break;
            }
            }
        }
        // Stored even when empty, so a property no offer has is not collected again.
        it = context.ranges->insert(name, range);
    }
    // The result points into the range table rather than to a copy, so use it before the table
    // changes. A range still marked empty becomes null here, on the first call as on later ones.
    const PropertyRange &range = it.value();
    return range.kind == PropertyRange::Integer || range.kind == PropertyRange::Decimal ? &range : nullptr;
}

// Where the candidate's value lies between the extremes, scaled to -1 .. 1 (NaN when all offers
// share one value).
bool evaluateExtreme(EvalContext &context, const QString &name, bool maximum)
{
    // The kind is set before success is certain, so after a false return it says nothing about a
    // value.
    context.kind = EvalContext::Decimal;
    const QVariant value = context.property(name);
    if (!value.isValid()) {
        return false;
    }
    const PropertyRange *range = propertyRange(context, name, value);
    if (!range) {
        return false;
    }
    double position;
    // The kinds must agree; an integer value is never measured against a decimal range. Both
    // distances become doubles before the division, since 3 / 10 in integers would be 0.
    if (value.userType() == QMetaType::Int && range->kind == PropertyRange::Integer) {
        position = double(wrappingSubtract(value.toInt(), range->integerMinimum))
            / double(wrappingSubtract(range->integerMaximum, range->integerMinimum));
    } else if (value.userType() == QMetaType::Double && range->kind == PropertyRange::Decimal) {
        position = (value.toDouble() - range->decimalMinimum) / (range->decimalMaximum - range->decimalMinimum);
    } else {
        return false;
    }
    // With extremes 10 and 30, a value of 25 has position 0.75, giving 0.5 for `max` and -0.5 for
    // `min`. The largest value gives 1 for `max`, the smallest 1 for `min`.
    context.decimal = maximum ? position * 2 - 1 : 1 - position * 2;
    return true;
}

} // namespace

// ---- logic --------------------------------------------------------------------------------

bool ParseTreeOR::evaluate(EvalContext &context) const
{
    // The left side has to succeed even if the right one would be true: a failure is not taken as
    // false.
    EvalContext left = context.child();
    if (!evaluateBoolean(m_left.data(), left)) {
        return false;
    }
    context.kind = EvalContext::Boolean;
    // A true left side settles the result without touching the right, so a property missing there
    // does no harm. Swapping the operands can therefore change the outcome from true to a failure.
    if (left.boolean) {
        context.boolean = true;
        return true;
    }
    EvalContext right = context.child();
    if (!evaluateBoolean(m_right.data(), right)) {
        return false;
    }
    context.boolean = right.boolean;
    return true;
}

bool ParseTreeAND::evaluate(EvalContext &context) const
{
    EvalContext left = context.child();
    if (!evaluateBoolean(m_left.data(), left)) {
        return false;
    }
    context.kind = EvalContext::Boolean;
    // A false left side is a successful result, and the right side is skipped. With the operands
    // swapped, a right side that cannot be evaluated would make the whole node fail.
    if (!left.boolean) {
        context.boolean = false;
        return true;
    }
    EvalContext right = context.child();
    if (!evaluateBoolean(m_right.data(), right)) {
        return false;
    }
    context.boolean = right.boolean;
    return true;
}

bool ParseTreeNOT::evaluate(EvalContext &context) const
{
    EvalContext operand = context.child();
    // A failure stays a failure and is not inverted, so `not` around a comparison with a missing
    // property does not become true.
    if (!evaluateBoolean(m_operand.data(), operand)) {
        return false;
    }
    context.kind = EvalContext::Boolean;
    context.boolean = !operand.boolean;
    return true;
}

// ---- comparison and arithmetic ------------------------------------------------------------

bool ParseTreeCMP::evaluate(EvalContext &context) const
{
    EvalContext left = context.child();
    EvalContext right = context.child();
    // Both sides must have a value, also for the negated operators: `Missing != 1` fails instead
    // of being true.
    if (!m_left->evaluate(left) || !m_right->evaluate(right)) {
        return false;
    }
    // Must come before the kinds are compared, or 1 and 1.0 would count as different kinds and be
    // unequal.
    promoteIntegerToDecimal(left, right);
    promoteIntegerToDecimal(right, left);
    context.kind = EvalContext::Boolean;

    // Also the answer for operands of different kinds: `'1' != 1` is true, while `'1' == 1` and
    // `'1' < 1` are false.
    const bool negated = m_op == NotEqual || m_op == NotEqualIgnoringCase;
    // Values of different kinds are simply unequal and unordered.
    if (left.kind != right.kind) {
        context.boolean = negated;
        return true;
    }

    // From here on both sides have the same kind, so looking at the left kind is enough to choose
    // the field to read from both.
    switch (m_op) {
    case Equal:
    case NotEqual:
    case EqualIgnoringCase:
    case NotEqualIgnoringCase: {
        bool equal;
        switch (left.kind) {
        case EvalContext::String:
            // Only strings heed case. For the other kinds the case-ignoring operators act like
            // plain `==` and `!=`.
            equal = (m_op == EqualIgnoringCase || m_op == NotEqualIgnoringCase)
                ? QString::compare(left.text, right.text, Qt::CaseInsensitive) == 0
                : left.text == right.text;
            break;
        case EvalContext::Decimal:
            equal = nearlyEqual(left.decimal, right.decimal);
            break;
        case EvalContext::Integer:
            equal = left.integer == right.integer;
            break;
        case EvalContext::Boolean:
            equal = left.boolean == right.boolean;
            break;
        default: // lists have no equality
            return false;
        }
        context.boolean = negated ? !equal : equal;
        return true;
    }
    case GreaterOrEqual:
    case LessOrEqual:
    case Less:
    case Greater:
        // Only numbers are ordered; strings, booleans and lists give false, not a failure.
        if (left.kind == EvalContext::Decimal) {
            // The order is exact and does not use the tolerance of nearlyEqual(): 0.1 + 0.2 is
            // greater than 0.3 here, although `==` calls them equal.
            const double a = left.decimal;
            const double b = right.decimal;
            context.boolean = m_op == GreaterOrEqual ? a >= b : m_op == LessOrEqual ? a <= b : m_op == Less ? a < b : a > b;
        } else if (left.kind == EvalContext::Integer) {
            const int a = left.integer;
            const int b = right.integer;
            context.boolean = m_op == GreaterOrEqual ? a >= b : m_op == LessOrEqual ? a <= b : m_op == Less ? a < b : a > b;
        } else {
            context.boolean = false;
        }
        return true;
    default:
        return false;
    }
}

bool ParseTreeCALC::evaluate(EvalContext &context) const
{
    EvalContext left = context.child();
    EvalContext right = context.child();
    if (!m_left->evaluate(left) || !m_right->evaluate(right)) {
        return false;
    }
    // Two booleans are refused because a boolean takes its numeric kind from the other operand,
    // and here neither side supplies one.
    if (!isArithmeticKind(left.kind) || !isArithmeticKind(right.kind)
        || (left.kind == EvalContext::Boolean && right.kind == EvalContext::Boolean)) {
        return false;
    }
    // One decimal operand makes the whole calculation decimal: 7 / 2 is 3, but 7 / 2.0 is 3.5. A
    // boolean follows its partner, so true + 2.5 is 3.5 and false * 4 is -4.
    if (left.kind == EvalContext::Decimal || right.kind == EvalContext::Decimal) {
        const double a = asDecimal(left);
        const double b = asDecimal(right);
        switch (m_op) {
        case Add:
            context.decimal = a + b;
            break;
        case Subtract:
            context.decimal = a - b;
            break;
        case Multiply:
            context.decimal = a * b;
            break;
        case Divide:
            // No guard for zero as in safeDivide(): a floating-point division yields an infinity
            // or NaN instead of trapping.
            context.decimal = a / b;
            break;
        default:
            return false;
        }
        context.kind = EvalContext::Decimal;
        return true;
    }
    const int a = asInteger(left);
    const int b = asInteger(right);
    switch (m_op) {
    case Add:
        context.integer = wrappingAdd(a, b);
        break;
    case Subtract:
        context.integer = wrappingSubtract(a, b);
        break;
    case Multiply:
        context.integer = wrappingMultiply(a, b);
        break;
    case Divide:
        // The quotient is cut toward zero, so -7 / 2 is -3.
        context.integer = safeDivide(a, b);
        break;
    default:
        return false;
    }
    context.kind = EvalContext::Integer;
    return true;
}

// ---- text matching and membership ---------------------------------------------------------

bool ParseTreeMATCH::evaluate(EvalContext &context) const
{
    EvalContext left = context.child();
    EvalContext right = context.child();
    // Both sides must be single strings; a string list on the right fails here, whereas
    // ParseTreeIN takes one.
    if (!evaluateStrings(m_left.data(), m_right.data(), left, right)) {
        return false;
    }
    context.kind = EvalContext::Boolean;
    // An empty needle is contained in every text, a null one included.
    context.boolean = left.text.isEmpty() || right.text.indexOf(left.text, 0, m_cs) != -1;
    return true;
}

bool ParseTreeSubsequenceMATCH::evaluate(EvalContext &context) const
{
    EvalContext left = context.child();
    EvalContext right = context.child();
    if (!evaluateStrings(m_left.data(), m_right.data(), left, right)) {
        return false;
    }
    context.kind = EvalContext::Boolean;
    // The operands keep their order: the left text is the sequence to find, the right one the text
    // searched.
    context.boolean = ZoApplicationTrader::isSubsequence(left.text, right.text, m_cs);
    return true;
}

bool ParseTreeIN::evaluate(EvalContext &context) const
{
    EvalContext left = context.child();
    EvalContext right = context.child();
    if (!m_left->evaluate(left) || !m_right->evaluate(right)) {
        return false;
    }
    context.kind = EvalContext::Boolean;
    // Set up front so that an empty list, or a search that finds nothing, ends as a successful
    // false.
    context.boolean = false;
    switch (left.kind) {
    case EvalContext::Integer:
    case EvalContext::Decimal: {
        // The kind of the left operand dictates the list: numbers need a List and strings a
        // StringList. The other list kind is a failure, even when empty.
        if (right.kind != EvalContext::List) {
            return false;
        }
        if (right.list.isEmpty()) {
            return true;
        }
        // The first element decides the element type; elements of other types are skipped.
        const int wanted = left.kind == EvalContext::Integer ? QMetaType::Int : QMetaType::Double;
        // Nothing is promoted here, unlike in ParseTreeCMP: 3 against the list 1.5, 3 fails
        // because the list counts as decimal. Against 1, 'x', 3 it skips 'x' and finds the 3.
        if (right.list.first().userType() != wanted) {
            return false;
        }
        for (const QVariant &element : qAsConst(right.list)) {
            if (element.userType() != wanted) {
                continue;
            }
            if (wanted == QMetaType::Int ? element.toInt() == left.integer : nearlyEqual(element.toDouble(), left.decimal)) {
                context.boolean = true;
                break;
            }
        }
        return true;
    }
    case EvalContext::String:
        if (right.kind != EvalContext::StringList) {
            return false;
        }
        // Compares whole entries, not parts of them: 'text' is not found in a list that holds only
        // 'text/plain'.
        context.boolean = right.stringList.contains(left.text, m_cs);
        return true;
    default:
        return false;
    }
}

// ---- leaves -------------------------------------------------------------------------------

bool ParseTreeBRACKETS::evaluate(EvalContext &context) const
{
    // Uses the caller's context directly, so brackets change neither the result nor its kind. The
    // node shows up only in treeToString().
    return m_inner->evaluate(context);
}

bool ParseTreeEXIST::evaluate(EvalContext &context) const
{
    context.kind = EvalContext::Boolean;
    // Cannot fail: a missing property is a plain false. Any valid value counts, including types
    // that ParseTreeID refuses, so a property can exist and still be unusable in a comparison.
    context.boolean = context.property(m_name).isValid();
    return true;
}

bool ParseTreeID::evaluate(EvalContext &context) const
{
    // A missing property arrives as an invalid variant, matches no case below and fails through
    // the default, just like an unsupported type.
    const QVariant value = context.property(m_name);
    // Only the types the language can compute with; everything else (unsigned and 64-bit
    // numbers, byte arrays, maps, dates, ...) makes the constraint fail for this candidate.
    switch (value.userType()) {
    case QMetaType::QString:
        context.text = value.toString();
        context.kind = EvalContext::String;
        return true;
    case QMetaType::Int:
        context.integer = value.toInt();
        context.kind = EvalContext::Integer;
        return true;
    case QMetaType::Bool:
        context.boolean = value.toBool();
        context.kind = EvalContext::Boolean;
        return true;
    case QMetaType::Double:
        context.decimal = value.toDouble();
        context.kind = EvalContext::Decimal;
        return true;
    case QMetaType::QVariantList:
        // The elements keep their own types; ParseTreeIN checks them one by one.
        context.list = value.toList();
        context.kind = EvalContext::List;
        return true;
    case QMetaType::QStringList:
        context.stringList = value.toStringList();
        context.kind = EvalContext::StringList;
        return true;
    default:
        return false;
    }
}

bool ParseTreeSTRING::evaluate(EvalContext &context) const
{
    context.text = m_value;
    context.kind = EvalContext::String;
    return true;
}

bool ParseTreeNUM::evaluate(EvalContext &context) const
{
    context.integer = m_value;
    context.kind = EvalContext::Integer;
    return true;
}

bool ParseTreeDOUBLE::evaluate(EvalContext &context) const
{
    context.decimal = m_value;
    context.kind = EvalContext::Decimal;
    return true;
}

bool ParseTreeBOOL::evaluate(EvalContext &context) const
{
    context.boolean = m_value;
    context.kind = EvalContext::Boolean;
    return true;
}

bool ParseTreeMAX2::evaluate(EvalContext &context) const
{
    return evaluateExtreme(context, m_name, true);
}

bool ParseTreeMIN2::evaluate(EvalContext &context) const
{
    return evaluateExtreme(context, m_name, false);
}

// ---- debugging ----------------------------------------------------------------------------

namespace
{

// For display only. It escapes single quotes, which the language itself cannot do, so use
// quoteStringLiteral() for text that goes into a query.
QString quoted(const QString &text)
{
    QString out = QStringLiteral("'");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\'':
            out += QLatin1String("\\'");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += c;
        }
    }
    return out + QLatin1Char('\'');
}

QString caseName(Qt::CaseSensitivity cs)
{
    return cs == Qt::CaseSensitive ? QStringLiteral("cs") : QStringLiteral("ci");
}

QString cmpName(int op)
{
    // Indexed by ParseTreeCMP::Operator, which starts at 1; slot 0 is the fallback for a number
    // out of range. A new operator needs its name at the matching position and a higher bound
    // below.
    static const char *const names[] = {"?", "==", "!=", ">=", "<=", "<", ">", "=~", "!~"};
    return QString::fromLatin1(op >= 1 && op <= 8 ? names[op] : names[0]);
}

QString calcName(int op)
{
    // Follows the values of ParseTreeCALC::Operator in the same way, so 3 gives "*".
    static const char *const names[] = {"?", "+", "-", "*", "/"};
    return QString::fromLatin1(op >= 1 && op <= 4 ? names[op] : names[0]);
}

// Shared by the nodes that have two operands and a case setting; it needs only left() and right()
// from the node type.
template<typename Node>
QString binary(const char *label, const Node *node, const QString &extra)
{
    return QLatin1String(label) + QLatin1Char('(') + treeToString(node->left()) + QLatin1String(", ")
        + treeToString(node->right()) + QLatin1String(", ") + extra + QLatin1Char(')');
}

QString term(const char *label, const QString &argument)
{
    return QLatin1String(label) + QLatin1Char('(') + argument + QLatin1Char(')');
}

} // namespace

// Recurses through the operands, trying one node class after another. These classes all derive
// directly from ParseTreeBase, so the order of the tests does not matter, but a new class without
// a branch here prints as "?".
QString treeToString(const ParseTreeBase *tree)
{
    if (!tree) {
        return QStringLiteral("null");
    }
    if (auto n = dynamic_cast<const ParseTreeOR *>(tree)) {
        return QLatin1String("OR(") + treeToString(n->left()) + QLatin1String(", ") + treeToString(n->right()) + QLatin1Char(')');
    }
    if (auto n = dynamic_cast<const ParseTreeAND *>(tree)) {
        return QLatin1String("AND(") + treeToString(n->left()) + QLatin1String(", ") + treeToString(n->right()) + QLatin1Char(')');
    }
    if (auto n = dynamic_cast<const ParseTreeCMP *>(tree)) {
        return QLatin1String("CMP(") + treeToString(n->left()) + QLatin1String(", ") + cmpName(n->op()) + QLatin1String(", ")
            + treeToString(n->right()) + QLatin1Char(')');
    }
    if (auto n = dynamic_cast<const ParseTreeCALC *>(tree)) {
        return QLatin1String("CALC(") + treeToString(n->left()) + QLatin1String(", ") + calcName(n->op()) + QLatin1String(", ")
            + treeToString(n->right()) + QLatin1Char(')');
    }
    if (auto n = dynamic_cast<const ParseTreeIN *>(tree)) {
        return binary("IN", n, caseName(n->caseSensitivity()));
    }
    if (auto n = dynamic_cast<const ParseTreeMATCH *>(tree)) {
        return binary("MATCH", n, caseName(n->caseSensitivity()));
    }
    if (auto n = dynamic_cast<const ParseTreeSubsequenceMATCH *>(tree)) {
        return binary("SUBSEQ", n, caseName(n->caseSensitivity()));
    }
    if (auto n = dynamic_cast<const ParseTreeBRACKETS *>(tree)) {
        return term("BRACKETS", treeToString(n->inner()));
    }
    if (auto n = dynamic_cast<const ParseTreeNOT *>(tree)) {
        return term("NOT", treeToString(n->operand()));
    }
    if (auto n = dynamic_cast<const ParseTreeEXIST *>(tree)) {
        return term("EXIST", n->name());
    }
    if (auto n = dynamic_cast<const ParseTreeID *>(tree)) {
        return term("ID", n->name());
    }
    if (auto n = dynamic_cast<const ParseTreeSTRING *>(tree)) {
        return term("STRING", quoted(n->value()));
    }
    if (auto n = dynamic_cast<const ParseTreeNUM *>(tree)) {
        return term("NUM", QString::number(n->value()));
    }
    // Picks the fewest digits that still read back as the same double, so 0.5 prints as 0.5 and
    // distinct values stay distinct.
    if (auto n = dynamic_cast<const ParseTreeDOUBLE *>(tree)) {
        return term("DOUBLE", QString::number(n->value(), 'g', QLocale::FloatingPointShortest));
    }
    if (auto n = dynamic_cast<const ParseTreeBOOL *>(tree)) {
        return term("BOOL", n->value() ? QStringLiteral("true") : QStringLiteral("false"));
    }
    if (auto n = dynamic_cast<const ParseTreeMAX2 *>(tree)) {
        return term("MAX", n->name());
    }
    if (auto n = dynamic_cast<const ParseTreeMIN2 *>(tree)) {
        return term("MIN", n->name());
    }
    return QStringLiteral("?");
}

// ---- plugin metadata and literals ---------------------------------------------------------

bool quoteStringLiteral(const QString &text, QString *literal)
{
    // Decided before anything is written, so `*literal` keeps its old content when the result is
    // false.
    if (text.contains(QLatin1Char('\'')) || text.contains(QChar(0))) {
        return false;
    }
    QString quotedText;
    // Room for the text and its two quotes; doubled backslashes may still make the string grow.
    quotedText.reserve(text.size() + 2);
    quotedText.append(QLatin1Char('\''));
    for (const QChar c : text) {
        if (c == QLatin1Char('\\')) {
            quotedText.append(QLatin1Char('\\'));
        }
        quotedText.append(c);
    }
    quotedText.append(QLatin1Char('\''));
    *literal = quotedText;
    return true;
}

QVariant metadataValueForEvaluation(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::LongLong: {
        const qlonglong n = value.toLongLong();
        // Both limits are included: 2147483647 stays an integer, 2147483648 becomes the decimal
        // 2147483648.0. Left as a 64-bit value, either would make ParseTreeID fail.
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
            return QVariant(int(n));
        }
        // A double holds whole numbers exactly up to 2^53; larger ones may be rounded.
        return QVariant(double(n));
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant &element : list) {
            // Works on a local copy, so the caller's list is unchanged. Each element is converted
            // by itself, lists within lists too, so one list can end up holding both integers and
            // decimals.
            element = metadataValueForEvaluation(element);
        }
        return list;
    }
    default:
        return value;
    }
}

} // namespace ZoTraderParse
