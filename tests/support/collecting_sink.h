// A row sink for the streaming tests: it keeps the columns, counts the rows and the batches they
// came in, keeps the first row's cells and the texts of one column of the first rows, and fails
// once `failAfter` rows have arrived (a full disk, a closed pipe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/session/row_sink.h"

namespace pelmar::test {

struct CollectingSink : RowSink {
    std::vector<ResultColumn> names;
    std::size_t count = 0, calls = 0, failAfter = SIZE_MAX;
    // The first row's cells as text ("<null>" for NULL).
    std::vector<std::string> first;
    // The texts of column `watched` in the first three rows.
    std::size_t watched = 0;
    std::vector<std::string> watchedTexts;

    Result<void, Error> columns(const std::vector<ResultColumn> &columns) override
    {
        names = columns;
        return {};
    }
    Result<void, Error> rows(const ResultRows &batch) override
    {
        for (const ResultRow row : batch) {
            if (first.empty() && count == 0)
                for (const DBValue &cell : row)
                    first.push_back(cell.stringValue().value_or("<null>"));
            if (watchedTexts.size() < 3 && watched < row.size())
                watchedTexts.push_back(row[watched].stringValue().value_or("<null>"));
        }
        count += batch.size();
        ++calls;
        if (count >= failAfter)
            return unexpected(Error("Scrittura non riuscita."));
        return {};
    }
};

} // namespace pelmar::test
