// TransactionSupport: what a SQL session can promise when several statements must take effect
// together, and whether grids offer row editing at all.
#pragma once

#include "core/sql/sql_flavor.h"

namespace pelmar {

enum class TransactionSupport {
    // One real transaction; each statement's result reaches the caller's check before the next
    // statement runs, so a failed check can still roll the whole unit back.
    checked,
    // Applied as one unit, but no statement's effect can be verified before the commit: screens
    // that undo edits tell the user to undo by hand with the SQL shown.
    atomic,
    // No verifiable transaction: no row editing, no CSV import.
    none,
};

// Row editing needs a flavour the statement builder edits rows in and some transaction support.
constexpr bool supportsRowEditing(SQLFlavor flavor, TransactionSupport support)
{
    return supportsRowEditing(flavor) && support != TransactionSupport::none;
}

} // namespace pelmar
