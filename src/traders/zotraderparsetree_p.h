// Not an API header: parse-tree nodes of the constraint language and their evaluation.
#ifndef ZOTRADERPARSETREE_P_H
#define ZOTRADERPARSETREE_P_H

#include "zoservice_export.h"

#include <QExplicitlySharedDataPointer>
#include <QMap>
#include <QSharedData>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace ZoTraderParse
{

/*
 * What a constraint is evaluated against: one candidate (a service or a plugin description) and
 * the whole list that is being filtered, which `max` and `min` walk to find a property's
 * extremes. The traders adapt their element types to this (see zotraderconstraint_p.h); the
 * evaluation itself knows nothing about services or plugins.
 */
class ConstraintCandidate
{
public:
    virtual ~ConstraintCandidate() = default;
    // The candidate's property `name`, matched exactly as written; invalid when it has none.
    virtual QVariant property(const QString &name) const = 0;
    // The list being filtered; offerProperty() is invalid for an element that has no such
    // property or is itself null or invalid.
    virtual int offerCount() const = 0;
    virtual QVariant offerProperty(int index, const QString &name) const = 0;
};

// The extremes of one numeric property over all offers, collected once per candidate.
struct PropertyRange {
    enum Kind {
        IntegerEmpty = 1, // the candidate's value is an integer, no offer value seen yet
        DecimalEmpty = 2, // the candidate's value is a decimal, no offer value seen yet
        Decimal = 3,
        Integer = 4,
    };
    int kind = IntegerEmpty;
    int integerMaximum = 0;
    int integerMinimum = 0;
    double decimalMaximum = 0;
    double decimalMinimum = 0;
};

using PropertyRangeTable = QMap<QString, PropertyRange>;

/*
 * The typed result of evaluating one node. A child context shares the candidate and the range
 * table of its parent (so one candidate's sub-evaluations collect each property's range once)
 * and starts with no value.
 */
class EvalContext
{
public:
    enum Kind {
        None = 0,
        String = 1,
        Decimal = 2,
        Integer = 3,
        Boolean = 4,
        StringList = 5,
        List = 6,
    };

    // `candidate` may be null (every property is then missing); `ranges` must outlive the context.
    EvalContext(const ConstraintCandidate *candidate, PropertyRangeTable *ranges)
        : candidate(candidate)
        , ranges(ranges)
    {
    }

    EvalContext child() const
    {
        return EvalContext(candidate, ranges);
    }

    QVariant property(const QString &name) const
    {
        return candidate ? candidate->property(name) : QVariant();
    }

    QString text;
    int integer = 0;
    double decimal = 0;
    bool boolean = false;
    QVariantList list;
    QStringList stringList;
    int kind = None;

    const ConstraintCandidate *candidate;
    PropertyRangeTable *ranges;
};

/*
 * Base of every node. Nodes are immutable once built and shared through atomic reference counts,
 * so one tree may be evaluated in several threads at once.
 */
class ParseTreeBase : public QSharedData
{
public:
    using Ptr = QExplicitlySharedDataPointer<ParseTreeBase>;

    virtual ~ParseTreeBase() = default;
    // True on success with the result in `context` (kind and the matching value field); false
    // when the candidate lacks a property or the operand kinds do not fit.
    virtual bool evaluate(EvalContext &context) const = 0;

protected:
    ParseTreeBase() = default;

private:
    Q_DISABLE_COPY(ParseTreeBase)
};

// Constructors of the nodes take ownership of the raw child pointers the parser hands over.

class ParseTreeOR : public ParseTreeBase
{
public:
    ParseTreeOR(ParseTreeBase *left, ParseTreeBase *right)
        : m_left(left)
        , m_right(right)
    {
    }
    bool evaluate(EvalContext &context) const override;
    const ParseTreeBase *left() const { return m_left.data(); }
    const ParseTreeBase *right() const { return m_right.data(); }

private:
    Ptr m_left;
    Ptr m_right;
};

class ParseTreeAND : public ParseTreeBase
{
public:
    ParseTreeAND(ParseTreeBase *left, ParseTreeBase *right)
        : m_left(left)
        , m_right(right)
    {
    }
    bool evaluate(EvalContext &context) const override;
    const ParseTreeBase *left() const { return m_left.data(); }
    const ParseTreeBase *right() const { return m_right.data(); }

private:
    Ptr m_left;
    Ptr m_right;
};

class ParseTreeCMP : public ParseTreeBase
{
public:
    enum Operator {
        Equal = 1,
        NotEqual = 2,
        GreaterOrEqual = 3,
        LessOrEqual = 4,
        Less = 5,
        Greater = 6,
        EqualIgnoringCase = 7,
        NotEqualIgnoringCase = 8,
    };
    ParseTreeCMP(ParseTreeBase *left, ParseTreeBase *right, int op)
        : m_left(left)
        , m_right(right)
        , m_op(op)
    {
    }
    bool evaluate(EvalContext &context) const override;
    const ParseTreeBase *left() const { return m_left.data(); }
    const ParseTreeBase *right() const { return m_right.data(); }
    int op() const { return m_op; }

private:
    Ptr m_left;
    Ptr m_right;
    int m_op;
};

// `in`, `~in`, `subin`, `~subin`: the right operand is always a ParseTreeID.
class ParseTreeIN : public ParseTreeBase
{
public:
    ParseTreeIN(ParseTreeBase *left, ParseTreeBase *right, Qt::CaseSensitivity cs)
        : m_left(left)
        , m_right(right)
        , m_cs(cs)
    {
    }
    bool evaluate(EvalContext &context) const override;
    const ParseTreeBase *left() const { return m_left.data(); }
    const ParseTreeBase *right() const { return m_right.data(); }
    Qt::CaseSensitivity caseSensitivity() const { return m_cs; }

private:
    Ptr m_left;
    Ptr m_right;
    Qt::CaseSensitivity m_cs;
};

// `~` and `~~`: the right operand's text contains the left operand's text.
class ParseTreeMATCH : public ParseTreeBase
{
public:
    ParseTreeMATCH(ParseTreeBase *left, ParseTreeBase *right, Qt::CaseSensitivity cs)
        : m_left(left)
        , m_right(right)
        , m_cs(cs)
    {
    }
    bool evaluate(EvalContext &context) const override;
    const ParseTreeBase *left() const { return m_left.data(); }
    const ParseTreeBase *right() const { return m_right.data(); }
    Qt::CaseSensitivity caseSensitivity() const { return m_cs; }

private:
    Ptr m_left;
    Ptr m_right;
    Qt::CaseSensitivity m_cs;
};

// `subseq` and `~subseq`: the left text is a subsequence of the right text.
class ParseTreeSubsequenceMATCH : public ParseTreeBase
{
public:
    ParseTreeSubsequenceMATCH(ParseTreeBase *left, ParseTreeBase *right, Qt::CaseSensitivity cs)
        : m_left(left)
        , m_right(right)
        , m_cs(cs)
    {
    }
    bool evaluate(EvalContext &context) const override;
    const ParseTreeBase *left() const { return m_left.data(); }
    const ParseTreeBase *right() const { return m_right.data(); }
    Qt::CaseSensitivity caseSensitivity() const { return m_cs; }

private:
    Ptr m_left;
    Ptr m_right;
    Qt::CaseSensitivity m_cs;
};

class ParseTreeCALC : public ParseTreeBase
{
public:
    enum Operator {
        Add = 1,
        Subtract = 2,
        Multiply = 3,
        Divide = 4,
    };
    ParseTreeCALC(ParseTreeBase *left, ParseTreeBase *right, int op)
        : m_left(left)
        , m_right(right)
        , m_op(op)
    {
    }
    bool evaluate(EvalContext &context) const override;
    const ParseTreeBase *left() const { return m_left.data(); }
    const ParseTreeBase *right() const { return m_right.data(); }
    int op() const { return m_op; }

private:
    Ptr m_left;
    Ptr m_right;
    int m_op;
};

class ParseTreeBRACKETS : public ParseTreeBase
{
public:
    explicit ParseTreeBRACKETS(ParseTreeBase *inner)
        : m_inner(inner)
    {
    }
    bool evaluate(EvalContext &context) const override;
    const ParseTreeBase *inner() const { return m_inner.data(); }

private:
    Ptr m_inner;
};

class ParseTreeNOT : public ParseTreeBase
{
public:
    explicit ParseTreeNOT(ParseTreeBase *operand)
        : m_operand(operand)
    {
    }
    bool evaluate(EvalContext &context) const override;
    const ParseTreeBase *operand() const { return m_operand.data(); }

private:
    Ptr m_operand;
};

class ParseTreeEXIST : public ParseTreeBase
{
public:
    explicit ParseTreeEXIST(const QString &name)
        : m_name(name)
    {
    }
    bool evaluate(EvalContext &context) const override;
    QString name() const { return m_name; }

private:
    QString m_name;
};

class ParseTreeID : public ParseTreeBase
{
public:
    explicit ParseTreeID(const QString &name)
        : m_name(name)
    {
    }
    bool evaluate(EvalContext &context) const override;
    QString name() const { return m_name; }

private:
    QString m_name;
};

class ParseTreeSTRING : public ParseTreeBase
{
public:
    explicit ParseTreeSTRING(const QString &value)
        : m_value(value)
    {
    }
    bool evaluate(EvalContext &context) const override;
    QString value() const { return m_value; }

private:
    QString m_value;
};

class ParseTreeNUM : public ParseTreeBase
{
public:
    explicit ParseTreeNUM(int value)
        : m_value(value)
    {
    }
    bool evaluate(EvalContext &context) const override;
    int value() const { return m_value; }

private:
    int m_value;
};

class ParseTreeDOUBLE : public ParseTreeBase
{
public:
    explicit ParseTreeDOUBLE(double value)
        : m_value(value)
    {
    }
    bool evaluate(EvalContext &context) const override;
    double value() const { return m_value; }

private:
    double m_value;
};

class ParseTreeBOOL : public ParseTreeBase
{
public:
    explicit ParseTreeBOOL(bool value)
        : m_value(value)
    {
    }
    bool evaluate(EvalContext &context) const override;
    bool value() const { return m_value; }

private:
    bool m_value;
};

// `max Name`: where the candidate's value lies between the offers' extremes, from -1 to 1.
class ParseTreeMAX2 : public ParseTreeBase
{
public:
    explicit ParseTreeMAX2(const QString &name)
        : m_name(name)
    {
    }
    bool evaluate(EvalContext &context) const override;
    QString name() const { return m_name; }

private:
    QString m_name;
};

// `min Name`: the mirror of `max`, 1 for the smallest value.
class ParseTreeMIN2 : public ParseTreeBase
{
public:
    explicit ParseTreeMIN2(const QString &name)
        : m_name(name)
    {
    }
    bool evaluate(EvalContext &context) const override;
    QString name() const { return m_name; }

private:
    QString m_name;
};

/*
 * `text` as a string literal of the language, so that the scanner reads `text` back: in single
 * quotes, each backslash doubled (a backslash escapes the byte after it). False when no literal
 * can hold the text: the language has no escape for a single quote, and a zero character cannot
 * be part of a query.
 */
ZOSERVICE_TESTS_EXPORT bool quoteStringLiteral(const QString &text, QString *literal);

/*
 * A value of plugin metadata as the evaluation takes it. JSON keeps whole numbers as 64-bit
 * integers, a type identifiers do not take; they become integers when they fit in 32 bits and
 * decimals otherwise, also inside lists, so that `Weight == 1`, `max Weight` and `3 in Numbers`
 * see numbers. Other values are returned unchanged.
 */
ZOSERVICE_TESTS_EXPORT QVariant metadataValueForEvaluation(const QVariant &value);

/*
 * A one-line rendering of a tree for debug output and tests, one function-like term per node:
 * OR(l, r), AND(l, r), CMP(l, ==, r), IN(l, ID(n), cs|ci), MATCH(l, r, cs|ci),
 * SUBSEQ(l, r, cs|ci), CALC(l, +, r), BRACKETS(x), NOT(x), EXIST(n), ID(n), STRING('t'),
 * NUM(3), DOUBLE(0.5), BOOL(true), MAX(n), MIN(n). Strings escape \ ' and control characters.
 * A null tree is "null".
 */
ZOSERVICE_TESTS_EXPORT QString treeToString(const ParseTreeBase *tree);

} // namespace ZoTraderParse

#endif
