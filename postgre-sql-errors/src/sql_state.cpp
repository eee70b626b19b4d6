/*
 * Maps SQLSTATE codes to typed values and back. One table per two-character class holds condition
 * names and codes, and a master list gathers these tables; a SqlState is a position in that
 * structure, a class number plus a condition number. Name and code lookups index straight into the
 * tables, while parsing searches them and turns the hit into a state through from_indices. Row
 * order is therefore part of the meaning: moving a row changes which code an existing SqlState
 * stands for. The tables have static storage, so the views and spans handed out need no owner.
 */
#include "postgre_sql_errors/sql_state.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace postgre_sql_errors {

namespace {

// One row of a class table. A name identifies a condition only within its class:
// NullValueNotAllowed is 22004 among the data exceptions and 39004 among the external routine
// invocation exceptions.
struct Condition {
    std::string_view name;
    // The NUL is stored with the text, so code_c_string can hand out all six bytes without a copy.
    char code[6];  // five characters and a NUL
};

// Ties a class name to its table. The span refers to the table and does not own it. A table needs
// at least one row, since parse_sql_state reads conditions[0] to recognise the class.
struct ClassEntry {
    std::string_view name;
    std::span<const Condition> conditions;
};

// Within each table the codes share their first two characters. parse_sql_state depends on this:
// it compares the prefix of row 0 alone before it searches the other rows, so a row with a
// different prefix would not be found by its code.
constexpr Condition successful_completion[] = {
    Condition{"SuccessfulCompletion", "00000"},
};
// Row order is not code order: 0100C is row 1 and 01008 is row 2. Sorting the rows by code would
// renumber the conditions.
constexpr Condition warning[] = {
    Condition{"Warning", "01000"},
    Condition{"DynamicResultSetsReturned", "0100C"},
    Condition{"ImplicitZeroBitPadding", "01008"},
    Condition{"NullValueEliminatedInSetFunction", "01003"},
    Condition{"PrivilegeNotGranted", "01007"},
    Condition{"PrivilegeNotRevoked", "01006"},
    Condition{"StringDataRightTruncation", "01004"},
    Condition{"DeprecatedFeature", "01P01"},
};
constexpr Condition no_data[] = {
    Condition{"NoData", "02000"},
    Condition{"NoAdditionalDynamicResultSetsReturned", "02001"},
};
constexpr Condition sql_statement_not_yet_complete[] = {
    Condition{"SqlStatementNotYetComplete", "03000"},
};
// ProtocolViolation is row 6 of class 4, so from_indices with 4 and 6 gives 08P01.
constexpr Condition connection_exception[] = {
    Condition{"ConnectionException", "08000"},
    Condition{"ConnectionDoesNotExist", "08003"},
    Condition{"ConnectionFailure", "08006"},
    Condition{"SqlclientUnableToEstablishSqlconnection", "08001"},
    Condition{"SqlserverRejectedEstablishmentOfSqlconnection", "08004"},
    Condition{"TransactionResolutionUnknown", "08007"},
    Condition{"ProtocolViolation", "08P01"},
};
// With a single row the condition number has no effect: from_indices stores 0 for whatever is
// passed, and condition_entry reads row 0. Adding a second row switches both to real indexing, and
// from_indices then rejects numbers from 2 upwards.
constexpr Condition triggered_action_exception[] = {
    Condition{"TriggeredActionException", "09000"},
};
constexpr Condition feature_not_supported[] = {
    Condition{"FeatureNotSupported", "0A000"},
};
constexpr Condition invalid_transaction_initiation[] = {
    Condition{"InvalidTransactionInitiation", "0B000"},
};
constexpr Condition locator_exception[] = {
    Condition{"LocatorException", "0F000"},
    Condition{"InvalidLocatorSpecification", "0F001"},
};
constexpr Condition invalid_grantor[] = {
    Condition{"InvalidGrantor", "0L000"},
    Condition{"InvalidGrantOperation", "0LP01"},
};
constexpr Condition invalid_role_specification[] = {
    Condition{"InvalidRoleSpecification", "0P000"},
};
constexpr Condition diagnostics_exception[] = {
    Condition{"DiagnosticsException", "0Z000"},
    Condition{"StackedDiagnosticsAccessedWithoutActiveHandler", "0Z002"},
};
constexpr Condition case_not_found[] = {
    Condition{"CaseNotFound", "20000"},
};
constexpr Condition cardinality_violation[] = {
    Condition{"CardinalityViolation", "21000"},
};
// The longest table, with 51 rows numbered 0 to 50. DivisionByZero is row 4 and gives 22012.
// Condition numbers are passed as std::uint8_t, so rows beyond number 255 could not be addressed.
constexpr Condition data_exception[] = {
    Condition{"DataException", "22000"},
    Condition{"ArraySubscriptError", "2202E"},
    Condition{"CharacterNotInRepertoire", "22021"},
    Condition{"DatetimeFieldOverflow", "22008"},
    Condition{"DivisionByZero", "22012"},
    Condition{"ErrorInAssignment", "22005"},
    Condition{"EscapeCharacterConflict", "2200B"},
    Condition{"IndicatorOverflow", "22022"},
    Condition{"IntervalFieldOverflow", "22015"},
    Condition{"InvalidArgumentForLogarithm", "2201E"},
    Condition{"InvalidArgumentForNtileFunction", "22014"},
    Condition{"InvalidArgumentForNthValueFunction", "22016"},
    Condition{"InvalidArgumentForPowerFunction", "2201F"},
    Condition{"InvalidArgumentForWidthBucketFunction", "2201G"},
    Condition{"InvalidCharacterValueForCast", "22018"},
    Condition{"InvalidDatetimeFormat", "22007"},
    Condition{"InvalidEscapeCharacter", "22019"},
    Condition{"InvalidEscapeOctet", "2200D"},
    Condition{"InvalidEscapeSequence", "22025"},
    Condition{"NonstandardUseOfEscapeCharacter", "22P06"},
    Condition{"InvalidIndicatorParameterValue", "22010"},
    Condition{"InvalidParameterValue", "22023"},
    Condition{"InvalidPrecedingOrFollowingSize", "22013"},
    Condition{"InvalidRegularExpression", "2201B"},
    Condition{"InvalidRowCountInLimitClause", "2201W"},
    Condition{"InvalidRowCountInResultOffsetClause", "2201X"},
    Condition{"InvalidTablesampleArgument", "2202H"},
    Condition{"InvalidTablesampleRepeat", "2202G"},
    Condition{"InvalidTimeZoneDisplacementValue", "22009"},
    Condition{"InvalidUseOfEscapeCharacter", "2200C"},
    Condition{"MostSpecificTypeMismatch", "2200G"},
    Condition{"NullValueNotAllowed", "22004"},
    Condition{"NullValueNoIndicatorParameter", "22002"},
    Condition{"NumericValueOutOfRange", "22003"},
    Condition{"SequenceGeneratorLimitExceeded", "2200H"},
    Condition{"StringDataLengthMismatch", "22026"},
    Condition{"StringDataRightTruncation", "22001"},
    Condition{"SubstringError", "22011"},
    Condition{"TrimError", "22027"},
    Condition{"UnterminatedCString", "22024"},
    Condition{"ZeroLengthCharacterString", "2200F"},
    Condition{"FloatingPointException", "22P01"},
    Condition{"InvalidTextRepresentation", "22P02"},
    Condition{"InvalidBinaryRepresentation", "22P03"},
    Condition{"BadCopyFileFormat", "22P04"},
    Condition{"UntranslatableCharacter", "22P05"},
    Condition{"NotAnXmlDocument", "2200L"},
    Condition{"InvalidXmlDocument", "2200M"},
    Condition{"InvalidXmlContent", "2200N"},
    Condition{"InvalidXmlComment", "2200S"},
    Condition{"InvalidXmlProcessingInstruction", "2200T"},
};
// Row numbers and code digits are unrelated: UniqueViolation is row 4 and has the code 23505.
constexpr Condition integrity_constraint_violation[] = {
    Condition{"IntegrityConstraintViolation", "23000"},
    Condition{"RestrictViolation", "23001"},
    Condition{"NotNullViolation", "23502"},
    Condition{"ForeignKeyViolation", "23503"},
    Condition{"UniqueViolation", "23505"},
    Condition{"CheckViolation", "23514"},
    Condition{"ExclusionViolation", "23P01"},
};
constexpr Condition invalid_cursor_state[] = {
    Condition{"InvalidCursorState", "24000"},
};
// HeldCursorRequiresSameIsolationLevel, 25008, is row 3 and stands ahead of 25003, which makes
// ReadOnlySqlTransaction, 25006, row 7.
constexpr Condition invalid_transaction_state[] = {
    Condition{"InvalidTransactionState", "25000"},
    Condition{"ActiveSqlTransaction", "25001"},
    Condition{"BranchTransactionAlreadyActive", "25002"},
    Condition{"HeldCursorRequiresSameIsolationLevel", "25008"},
    Condition{"InappropriateAccessModeForBranchTransaction", "25003"},
    Condition{"InappropriateIsolationLevelForBranchTransaction", "25004"},
    Condition{"NoActiveSqlTransactionForBranchTransaction", "25005"},
    Condition{"ReadOnlySqlTransaction", "25006"},
    Condition{"SchemaAndDataStatementMixingNotSupported", "25007"},
    Condition{"NoActiveSqlTransaction", "25P01"},
    Condition{"InFailedSqlTransaction", "25P02"},
    Condition{"IdleInTransactionSessionTimeout", "25P03"},
};
constexpr Condition invalid_sql_statement_name[] = {
    Condition{"InvalidSqlStatementName", "26000"},
};
constexpr Condition triggered_data_change_violation[] = {
    Condition{"TriggeredDataChangeViolation", "27000"},
};
// invalid_password_error takes its code from row 1 of this table.
constexpr Condition invalid_authorization_specification[] = {
    Condition{"InvalidAuthorizationSpecification", "28000"},
    Condition{"InvalidPassword", "28P01"},
};
constexpr Condition dependent_privilege_descriptors_still_exist[] = {
    Condition{"DependentPrivilegeDescriptorsStillExist", "2B000"},
    Condition{"DependentObjectsStillExist", "2BP01"},
};
constexpr Condition invalid_transaction_termination[] = {
    Condition{"InvalidTransactionTermination", "2D000"},
};
// Three names return in external_routine_exception under other codes: ModifyingSqlDataNotPermitted
// is 2F002 here and 38002 there. The class has to be known to tell them apart.
constexpr Condition sql_routine_exception[] = {
    Condition{"SqlRoutineException", "2F000"},          Condition{"FunctionExecutedNoReturnStatement", "2F005"},
    Condition{"ModifyingSqlDataNotPermitted", "2F002"}, Condition{"ProhibitedSqlStatementAttempted", "2F003"},
    Condition{"ReadingSqlDataNotPermitted", "2F004"},
};
constexpr Condition invalid_cursor_name[] = {
    Condition{"InvalidCursorName", "34000"},
};
constexpr Condition external_routine_exception[] = {
    Condition{"ExternalRoutineException", "38000"},     Condition{"ContainingSqlNotPermitted", "38001"},
    Condition{"ModifyingSqlDataNotPermitted", "38002"}, Condition{"ProhibitedSqlStatementAttempted", "38003"},
    Condition{"ReadingSqlDataNotPermitted", "38004"},
};
constexpr Condition external_routine_invocation_exception[] = {
    Condition{"ExternalRoutineInvocationException", "39000"},
    Condition{"InvalidSqlstateReturned", "39001"},
    Condition{"NullValueNotAllowed", "39004"},
    Condition{"TriggerProtocolViolated", "39P01"},
    Condition{"SrfProtocolViolated", "39P02"},
    Condition{"EventTriggerProtocolViolated", "39P03"},
};
constexpr Condition savepoint_exception[] = {
    Condition{"SavepointException", "3B000"},
    Condition{"InvalidSavepointSpecification", "3B001"},
};
constexpr Condition invalid_catalog_name[] = {
    Condition{"InvalidCatalogName", "3D000"},
};
constexpr Condition invalid_schema_name[] = {
    Condition{"InvalidSchemaName", "3F000"},
};
// Where a line holds two rows, they count from left to right:
// TransactionIntegrityConstraintViolation is row 1 and SerializationFailure row 2, although 40001
// sorts before 40002.
constexpr Condition transaction_rollback[] = {
    Condition{"TransactionRollback", "40000"},  Condition{"TransactionIntegrityConstraintViolation", "40002"},
    Condition{"SerializationFailure", "40001"}, Condition{"StatementCompletionUnknown", "40003"},
    Condition{"DeadlockDetected", "40P01"},
};
// UndefinedTable is row 19 of class 31 and gives 42P01. Codes with digits and codes with P are
// mixed, so a new row belongs at the place that its condition number demands, not at the place its
// code suggests.
constexpr Condition syntax_error_or_access_rule_violation[] = {
    Condition{"SyntaxErrorOrAccessRuleViolation", "42000"},
    Condition{"SyntaxError", "42601"},
    Condition{"InsufficientPrivilege", "42501"},
    Condition{"CannotCoerce", "42846"},
    Condition{"GroupingError", "42803"},
    Condition{"WindowingError", "42P20"},
    Condition{"InvalidRecursion", "42P19"},
    Condition{"InvalidForeignKey", "42830"},
    Condition{"InvalidName", "42602"},
    Condition{"NameTooLong", "42622"},
    Condition{"ReservedName", "42939"},
    Condition{"DatatypeMismatch", "42804"},
    Condition{"IndeterminateDatatype", "42P18"},
    Condition{"CollationMismatch", "42P21"},
    Condition{"IndeterminateCollation", "42P22"},
    Condition{"WrongObjectType", "42809"},
    Condition{"GeneratedAlways", "428C9"},
    Condition{"UndefinedColumn", "42703"},
    Condition{"UndefinedFunction", "42883"},
    Condition{"UndefinedTable", "42P01"},
    Condition{"UndefinedParameter", "42P02"},
    Condition{"UndefinedObject", "42704"},
    Condition{"DuplicateColumn", "42701"},
    Condition{"DuplicateCursor", "42P03"},
    Condition{"DuplicateDatabase", "42P04"},
    Condition{"DuplicateFunction", "42723"},
    Condition{"DuplicatePreparedStatement", "42P05"},
    Condition{"DuplicateSchema", "42P06"},
    Condition{"DuplicateTable", "42P07"},
    Condition{"DuplicateAlias", "42712"},
    Condition{"DuplicateObject", "42710"},
    Condition{"AmbiguousColumn", "42702"},
    Condition{"AmbiguousFunction", "42725"},
    Condition{"AmbiguousParameter", "42P08"},
    Condition{"AmbiguousAlias", "42P09"},
    Condition{"InvalidColumnReference", "42P10"},
    Condition{"InvalidColumnDefinition", "42611"},
    Condition{"InvalidCursorDefinition", "42P11"},
    Condition{"InvalidDatabaseDefinition", "42P12"},
    Condition{"InvalidFunctionDefinition", "42P13"},
    Condition{"InvalidPreparedStatementDefinition", "42P14"},
    Condition{"InvalidSchemaDefinition", "42P15"},
    Condition{"InvalidTableDefinition", "42P16"},
    Condition{"InvalidObjectDefinition", "42P17"},
};
constexpr Condition with_check_option_violation[] = {
    Condition{"WithCheckOptionViolation", "44000"},
};
constexpr Condition insufficient_resources[] = {
    Condition{"InsufficientResources", "53000"},
    Condition{"DiskFull", "53100"},
    Condition{"OutOfMemory", "53200"},
    Condition{"TooManyConnections", "53300"},
    Condition{"ConfigurationLimitExceeded", "53400"},
};
constexpr Condition program_limit_exceeded[] = {
    Condition{"ProgramLimitExceeded", "54000"},
    Condition{"StatementTooComplex", "54001"},
    Condition{"TooManyColumns", "54011"},
    Condition{"TooManyArguments", "54023"},
};
constexpr Condition object_not_in_prerequisite_state[] = {
    Condition{"ObjectNotInPrerequisiteState", "55000"},
    Condition{"ObjectInUse", "55006"},
    Condition{"CantChangeRuntimeParam", "55P02"},
    Condition{"LockNotAvailable", "55P03"},
};
constexpr Condition operator_intervention[] = {
    Condition{"OperatorIntervention", "57000"}, Condition{"QueryCanceled", "57014"},
    Condition{"AdminShutdown", "57P01"},        Condition{"CrashShutdown", "57P02"},
    Condition{"CannotConnectNow", "57P03"},     Condition{"DatabaseDropped", "57P04"},
};
constexpr Condition system_error[] = {
    Condition{"SystemError", "58000"},
    Condition{"IoError", "58030"},
    Condition{"UndefinedFile", "58P01"},
    Condition{"DuplicateFile", "58P02"},
};
// Class and condition names differ here, so debug_text gives SnapshotFailure(SnapshotTooOld).
constexpr Condition snapshot_failure[] = {
    Condition{"SnapshotTooOld", "72000"},
};
// Row 0 carries the general code of the class under a shorter name, ConfigFileError, while
// class_name gives ConfigurationFileError.
constexpr Condition configuration_file_error[] = {
    Condition{"ConfigFileError", "F0000"},
    Condition{"LockFileExists", "F0001"},
};
// Codes are compared byte by byte, so the letters must be capitals: HV00B is found, HV00b is not.
constexpr Condition foreign_data_wrapper_error[] = {
    Condition{"FdwError", "HV000"},
    Condition{"FdwColumnNameNotFound", "HV005"},
    Condition{"FdwDynamicParameterValueNeeded", "HV002"},
    Condition{"FdwFunctionSequenceError", "HV010"},
    Condition{"FdwInconsistentDescriptorInformation", "HV021"},
    Condition{"FdwInvalidAttributeValue", "HV024"},
    Condition{"FdwInvalidColumnName", "HV007"},
    Condition{"FdwInvalidColumnNumber", "HV008"},
    Condition{"FdwInvalidDataType", "HV004"},
    Condition{"FdwInvalidDataTypeDescriptors", "HV006"},
    Condition{"FdwInvalidDescriptorFieldIdentifier", "HV091"},
    Condition{"FdwInvalidHandle", "HV00B"},
    Condition{"FdwInvalidOptionIndex", "HV00C"},
    Condition{"FdwInvalidOptionName", "HV00D"},
    Condition{"FdwInvalidStringLengthOrBufferLength", "HV090"},
    Condition{"FdwInvalidStringFormat", "HV00A"},
    Condition{"FdwInvalidUseOfNullPointer", "HV009"},
    Condition{"FdwTooManyHandles", "HV014"},
    Condition{"FdwOutOfMemory", "HV001"},
    Condition{"FdwNoSchemas", "HV00P"},
    Condition{"FdwOptionNameNotFound", "HV00J"},
    Condition{"FdwReplyHandle", "HV00K"},
    Condition{"FdwSchemaNotFound", "HV00Q"},
    Condition{"FdwTableNotFound", "HV00R"},
    Condition{"FdwUnableToCreateExecution", "HV00L"},
    Condition{"FdwUnableToCreateReply", "HV00M"},
    Condition{"FdwUnableToEstablishConnection", "HV00N"},
};
constexpr Condition pl_pg_sql_error[] = {
    Condition{"PlpgsqlError", "P0000"}, Condition{"RaiseException", "P0001"}, Condition{"NoDataFound", "P0002"},
    Condition{"TooManyRows", "P0003"},  Condition{"AssertFailure", "P0004"},
};
constexpr Condition internal_error[] = {
    Condition{"InternalError", "XX000"},
    Condition{"DataCorrupted", "XX001"},
    Condition{"IndexCorrupted", "XX002"},
};

// The position in this list is the numeric value of sql_state::Class, counted from 0:
// SuccessfulCompletion is 0, InvalidAuthorizationSpecification 20 and InternalError 42. A new
// class must take the same place here and in the enumeration.
constexpr ClassEntry classes[] = {
    ClassEntry{"SuccessfulCompletion", successful_completion},
    ClassEntry{"Warning", warning},
    ClassEntry{"NoData", no_data},
    ClassEntry{"SqlStatementNotYetComplete", sql_statement_not_yet_complete},
    ClassEntry{"ConnectionException", connection_exception},
    ClassEntry{"TriggeredActionException", triggered_action_exception},
    ClassEntry{"FeatureNotSupported", feature_not_supported},
    ClassEntry{"InvalidTransactionInitiation", invalid_transaction_initiation},
    ClassEntry{"LocatorException", locator_exception},
    ClassEntry{"InvalidGrantor", invalid_grantor},
    ClassEntry{"InvalidRoleSpecification", invalid_role_specification},
    ClassEntry{"DiagnosticsException", diagnostics_exception},
    ClassEntry{"CaseNotFound", case_not_found},
    ClassEntry{"CardinalityViolation", cardinality_violation},
    ClassEntry{"DataException", data_exception},
    ClassEntry{"IntegrityConstraintViolation", integrity_constraint_violation},
    ClassEntry{"InvalidCursorState", invalid_cursor_state},
    ClassEntry{"InvalidTransactionState", invalid_transaction_state},
    ClassEntry{"InvalidSqlStatementName", invalid_sql_statement_name},
    ClassEntry{"TriggeredDataChangeViolation", triggered_data_change_violation},
    ClassEntry{"InvalidAuthorizationSpecification", invalid_authorization_specification},
    ClassEntry{"DependentPrivilegeDescriptorsStillExist", dependent_privilege_descriptors_still_exist},
    ClassEntry{"InvalidTransactionTermination", invalid_transaction_termination},
    ClassEntry{"SqlRoutineException", sql_routine_exception},
    ClassEntry{"InvalidCursorName", invalid_cursor_name},
    ClassEntry{"ExternalRoutineException", external_routine_exception},
    ClassEntry{"ExternalRoutineInvocationException", external_routine_invocation_exception},
    ClassEntry{"SavepointException", savepoint_exception},
    ClassEntry{"InvalidCatalogName", invalid_catalog_name},
    ClassEntry{"InvalidSchemaName", invalid_schema_name},
    ClassEntry{"TransactionRollback", transaction_rollback},
    ClassEntry{"SyntaxErrorOrAccessRuleViolation", syntax_error_or_access_rule_violation},
    ClassEntry{"WithCheckOptionViolation", with_check_option_violation},
    ClassEntry{"InsufficientResources", insufficient_resources},
    ClassEntry{"ProgramLimitExceeded", program_limit_exceeded},
    ClassEntry{"ObjectNotInPrerequisiteState", object_not_in_prerequisite_state},
    ClassEntry{"OperatorIntervention", operator_intervention},
    ClassEntry{"SystemError", system_error},
    ClassEntry{"SnapshotFailure", snapshot_failure},
    ClassEntry{"ConfigurationFileError", configuration_file_error},
    ClassEntry{"ForeignDataWrapperError", foreign_data_wrapper_error},
    ClassEntry{"PlPgSqlError", pl_pg_sql_error},
    ClassEntry{"InternalError", internal_error},
};

// Stops the build when a class is added on one side only. It compares counts, not order: two
// swapped entries would still compile and give wrong names and codes.
static_assert(std::size(classes) == sql_state::class_count);

// Indexes without a range check, relying on the state to hold a class number below the size of the
// list. from_indices refuses larger ones.
const ClassEntry& class_entry(SqlState state) noexcept { return classes[static_cast<std::size_t>(state.class_of())]; }

// Single-condition classes ignore the index.
const Condition& condition_entry(SqlState state) noexcept {
    // Refers to the span inside the static list, so the returned row outlives the call.
    const auto& conditions = class_entry(state).conditions;
    // With several rows the index is used unchecked, so it must be below the row count, as
    // from_indices ensures for the states it builds.
    return conditions.size() == 1 ? conditions[0] : conditions[state.condition_index()];
}

// Collects the states in table order, class by class: 00000, 01000, 0100C and so on up to XX002.
std::vector<SqlState> make_all() {
    std::vector<SqlState> all;
    // The count only sizes the buffer in advance; the loops below decide how many states are
    // stored.
    all.reserve(sql_state::condition_count);
    for (std::size_t c = 0; c < std::size(classes); ++c) {
        for (std::size_t i = 0; i < classes[c].conditions.size(); ++i) {
            // The dereference relies on both loop bounds coming from the tables themselves, the
            // same limits that from_indices checks. The narrowing of i holds while a table has at
            // most 256 rows.
            all.push_back(*SqlState::from_indices(static_cast<sql_state::Class>(c), static_cast<std::uint8_t>(i)));
        }
    }
    return all;
}

}  // namespace

// Builds a state from raw numbers and gives nullopt for a position outside the tables. Class 20
// with condition 1 is InvalidPassword; class 20 with condition 2 is refused, since that table has
// two rows; class 12 with condition 9 gives CaseNotFound, since a one-row table accepts any
// number.
std::optional<SqlState> SqlState::from_indices(sql_state::Class class_of, std::uint8_t condition) noexcept {
    const auto index = static_cast<std::size_t>(class_of);
    // Has to come before classes[index] is read, as an enum value can hold a number that has no
    // entry.
    if (index >= std::size(classes)) {
        return std::nullopt;
    }
    const auto count = classes[index].conditions.size();
    // Storing 0 instead of the number passed gives the condition one form, so states built here
    // from different numbers have the same condition index.
    if (count == 1) {
        return SqlState(class_of, 0);
    }
    // For a table with several rows the number is a real index; the last valid one is count - 1.
    if (condition >= count) {
        return std::nullopt;
    }
    return SqlState(class_of, condition);
}

// The view refers to a literal in the master list and stays valid after the state is gone.
std::string_view SqlState::class_name() const noexcept { return class_entry(*this).name; }

std::string_view SqlState::condition_name() const noexcept { return condition_entry(*this).name; }

// Joins both names because a condition name can occur in two classes. 28P01 reads
// InvalidAuthorizationSpecification(InvalidPassword).
std::string SqlState::debug_text() const { return fmt::format("{}({})", class_name(), condition_name()); }

// Length 5 leaves out the stored NUL, which suits printing.
std::string_view code_text(SqlState state) noexcept { return {condition_entry(state).code, 5}; }

// Six bytes including the NUL, the form in which write_record sends the code and parse_sql_state
// expects it, so a state written this way parses back to the same state.
std::span<const std::byte> code_c_string(SqlState state) noexcept {
    return {reinterpret_cast<const std::byte*>(condition_entry(state).code), 6};
}

// Finds the class by the first two characters, then the condition by all five. "28P01" plus NUL
// stops at class 20 and matches row 1. "28P02" reaches the same class but no row, and "99000"
// reaches no class; both give nullopt, with no fallback to the general code of the class.
std::optional<SqlState> parse_sql_state(std::span<const std::byte> value) noexcept {
    // This check guards the memcmp calls, which read up to five bytes. "2800" with its NUL has
    // five bytes and is refused here.
    if (value.size() != 6 || value[5] != std::byte{0}) {
        return std::nullopt;
    }
    const char* code = reinterpret_cast<const char*>(value.data());
    for (std::size_t c = 0; c < std::size(classes); ++c) {
        const auto& conditions = classes[c].conditions;
        // Row 0 speaks for the whole class, since its rows share the prefix.
        if (std::memcmp(conditions[0].code, code, 2) != 0) {
            continue;
        }
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            // Compares five characters; the NUL in sixth place was checked above.
            if (std::memcmp(conditions[i].code, code, 5) == 0) {
                return SqlState::from_indices(static_cast<sql_state::Class>(c), static_cast<std::uint8_t>(i));
            }
        }
        // No other class has this prefix, so searching on would be pointless.
        return std::nullopt;
    }
    return std::nullopt;
}

// The list is built on the first call and shared by later ones, so the span stays valid without
// the caller owning anything. Initialisation of a local static is thread-safe. As the function is
// noexcept, a failed allocation during that first call ends the program.
std::span<const SqlState> all_sql_states() noexcept {
    static const auto all = make_all();
    return all;
}

}  // namespace postgre_sql_errors
