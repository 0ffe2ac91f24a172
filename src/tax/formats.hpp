#pragma once
// Number, date, file-name and CSV formats of the tax package. The recipients are German (tax adviser,
// German spreadsheet programs): "1.234,50" in texts and the PDF, "1234,50" in CSV files, DD.MM.YYYY.
// Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "db/models.hpp"

namespace ordvena::tax {

// "1.234,50", "-1.234,50", "0,00".
[[nodiscard]] std::string format_amount_de(Money amount);
// "1234,50", "-1234,50": no thousands separator.
[[nodiscard]] std::string format_amount_csv(Money amount);
// "05.03.2024"; empty when there is no date.
[[nodiscard]] std::string format_date_de(const std::optional<db::Date>& date);
// "1 Beleg", "2 Belege", "0 Belege".
[[nodiscard]] std::string count_label(std::size_t n);

// A file-name part: ASCII transliteration, every character other than letters, digits, "-", "_"
// and blank becomes "_", runs of "_" and blanks become one "_", trimmed at both ends, at most 80
// characters. Empty input gives an empty part.
[[nodiscard]] std::string safe_filename(std::string_view text);

// One CSV field: a leading apostrophe for values a spreadsheet would read as a formula (when
// `formula_guard`), then double quotes only when the value holds ";", a quote or a line break.
[[nodiscard]] std::string csv_field(std::string_view value, bool formula_guard = true);
// One CSV line ending with CR LF; `raw_columns` lists the column indexes exempt from the formula guard.
[[nodiscard]] std::string csv_line(const std::vector<std::string>& values, const std::vector<std::size_t>& raw_columns = {});

// The UTF-8 byte-order mark that German spreadsheet programs need to read UTF-8.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace ordvena::tax
