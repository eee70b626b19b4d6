/*
 * Translates between field kinds, the one-byte codes of the PostgreSQL protocol, and the names and
 * labels used for printing. The first three functions index one table by kind; the reverse lookup
 * scans its code column, so row order must match FieldKind.
 */
#include "postgre_sql_errors/response_field.hpp"

#include <array>

namespace postgre_sql_errors {

namespace {

struct KindEntry {
    std::string_view name;
    std::string_view label;
    char code;
};

// Indexed by FieldKind.
constexpr std::array<KindEntry, 19> kinds{{
    {"Severity", "Severity: ", 'V'},
    {"Detail", "Detail: ", 'D'},
    {"Hint", "Hint: ", 'H'},
    {"Position", "Position: ", 'P'},
    {"InternalPosition", "Internal position: ", 'p'},
    {"InternalQuery", "Internal query: ", 'q'},
    {"Where", "Context: ", 'W'},
    {"SchemaName", "Schema: ", 's'},
    {"TableName", "Table: ", 't'},
    {"ColumnName", "Column: ", 'c'},
    {"DataTypeName", "Data type: ", 'd'},
    {"ConstraintName", "Constraint: ", 'n'},
    {"FileName", "File name: ", 'F'},
    {"Line", "Line: ", 'L'},
    {"Routine", "Routing: ", 'R'},
    {"SqlCode", "Sql code: ", 'C'},
    {"Message", "", 'M'},
    {"SourceMessage", "", 'O'},
    {"Custom", "", 0},
}};

// No range check: the kind must be one of the 19 rows.
const KindEntry& entry(FieldKind kind) noexcept { return kinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view field_kind_name(FieldKind kind) noexcept { return entry(kind).name; }

std::string_view field_label(FieldKind kind) noexcept { return entry(kind).label; }

std::uint8_t field_code(FieldKind kind) noexcept { return static_cast<std::uint8_t>(entry(kind).code); }

FieldKind field_kind_of_code(std::uint8_t code) noexcept {
    // Severity has two codes. The table holds 'V', so 'S' needs its own case.
    if (code == 'S') {
        return FieldKind::Severity;
    }
    // Stops before the Custom row, whose 0 is a placeholder. Case matters: 'P' gives Position, 'p'
    // InternalPosition.
    for (std::size_t i = 0; i + 1 < kinds.size(); ++i) {
        if (static_cast<std::uint8_t>(kinds[i].code) == code) {
            return static_cast<FieldKind>(i);
        }
    }
    return FieldKind::Custom;
}

}  // namespace postgre_sql_errors
