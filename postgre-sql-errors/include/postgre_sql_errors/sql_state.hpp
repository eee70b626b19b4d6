/*
 * Gives each SQLSTATE condition a typed name and a compact value that can be compared, formatted
 * and turned back into its code. A condition enumerator converts implicitly to a SqlState: ClassOf
 * maps the enumerator's type to its Class, and the enumerator's position becomes the condition
 * index. From there the free functions lead to the five-character text or the NUL-terminated
 * bytes, and parse_sql_state leads back from received bytes. The declaration order of the
 * enumerators therefore carries meaning, and a new class needs a Class enumerator, its own
 * enumeration, a ClassOf specialisation and both counts updated.
 */
#pragma once
// SQLSTATE conditions: 43 classes, each with its own enumeration of
// conditions (the first is the class's general code, prefix + "000").
// `SqlState` holds one condition of one class as two small numbers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace postgre_sql_errors {

namespace sql_state {

// The classes, in code order.
enum class Class : std::uint8_t {
    // The values are the positions, 0 for this one up to 42 for InternalError, and class_of()
    // hands them out as they stand. Inserting a class in the middle renumbers every class after
    // it, so anything indexed by these values has to move with it.
    SuccessfulCompletion,
    Warning,
    NoData,
    SqlStatementNotYetComplete,
    ConnectionException,
    TriggeredActionException,
    FeatureNotSupported,
    InvalidTransactionInitiation,
    LocatorException,
    InvalidGrantor,
    InvalidRoleSpecification,
    DiagnosticsException,
    CaseNotFound,
    CardinalityViolation,
    DataException,
    IntegrityConstraintViolation,
    InvalidCursorState,
    InvalidTransactionState,
    InvalidSqlStatementName,
    TriggeredDataChangeViolation,
    InvalidAuthorizationSpecification,
    DependentPrivilegeDescriptorsStillExist,
    InvalidTransactionTermination,
    SqlRoutineException,
    InvalidCursorName,
    ExternalRoutineException,
    ExternalRoutineInvocationException,
    SavepointException,
    InvalidCatalogName,
    InvalidSchemaName,
    TransactionRollback,
    SyntaxErrorOrAccessRuleViolation,
    WithCheckOptionViolation,
    InsufficientResources,
    ProgramLimitExceeded,
    ObjectNotInPrerequisiteState,
    OperatorIntervention,
    SystemError,
    SnapshotFailure,
    ConfigurationFileError,
    ForeignDataWrapperError,
    PlPgSqlError,
    InternalError,
};

// Kept by hand: it must equal the number of Class enumerators, so the last one, InternalError, has
// the value class_count - 1 = 42.
inline constexpr std::size_t class_count = 43;
// The sum of the enumerators over all the condition enumerations below, also kept by hand. They
// range from 1 in the single-condition classes to 51 in DataException, with 44 in
// SyntaxErrorOrAccessRuleViolation and 27 in ForeignDataWrapperError. Adding one condition
// anywhere raises it by one.
inline constexpr std::size_t condition_count = 241;

// The enumerator can share the name of its enumeration because the enumeration is scoped: the
// condition is SuccessfulCompletion::SuccessfulCompletion, while Class::SuccessfulCompletion is
// the class. In single-condition classes like this one the enumerator's index is 0.
enum class SuccessfulCompletion : std::uint8_t {
    SuccessfulCompletion,
};

// StringDataRightTruncation occurs here and in DataException as two different states: class 1 with
// index 6 here, class 14 with index 36 there. Code that handles the warning does not match the
// error.
enum class Warning : std::uint8_t {
    Warning,
    DynamicResultSetsReturned,
    ImplicitZeroBitPadding,
    NullValueEliminatedInSetFunction,
    PrivilegeNotGranted,
    PrivilegeNotRevoked,
    StringDataRightTruncation,
    DeprecatedFeature,
};

// Not to be confused with PlPgSqlError::NoDataFound, which is a condition of another class (41,
// index 2) and compares unequal to both conditions here.
enum class NoData : std::uint8_t {
    NoData,
    NoAdditionalDynamicResultSetsReturned,
};

enum class SqlStatementNotYetComplete : std::uint8_t {
    SqlStatementNotYetComplete,
};

// Enumerators do not follow the numeric order of their codes: ConnectionDoesNotExist (08003)
// stands before SqlclientUnableToEstablishSqlconnection (08001). An index says nothing about the
// last three characters of a code, so the text has to come from code_text and not from arithmetic.
enum class ConnectionException : std::uint8_t {
    ConnectionException,
    ConnectionDoesNotExist,
    ConnectionFailure,
    SqlclientUnableToEstablishSqlconnection,
    SqlserverRejectedEstablishmentOfSqlconnection,
    TransactionResolutionUnknown,
    ProtocolViolation,
};

enum class TriggeredActionException : std::uint8_t {
    TriggeredActionException,
};

enum class FeatureNotSupported : std::uint8_t {
    FeatureNotSupported,
};

enum class InvalidTransactionInitiation : std::uint8_t {
    InvalidTransactionInitiation,
};

enum class LocatorException : std::uint8_t {
    LocatorException,
    InvalidLocatorSpecification,
};

enum class InvalidGrantor : std::uint8_t {
    InvalidGrantor,
    InvalidGrantOperation,
};

enum class InvalidRoleSpecification : std::uint8_t {
    InvalidRoleSpecification,
};

enum class DiagnosticsException : std::uint8_t {
    DiagnosticsException,
    StackedDiagnosticsAccessedWithoutActiveHandler,
};

enum class CaseNotFound : std::uint8_t {
    CaseNotFound,
};

enum class CardinalityViolation : std::uint8_t {
    CardinalityViolation,
};

// The largest class, with indices 0 to 50. The std::uint8_t underlying type, also used for the
// stored index, leaves room for 256 conditions in a class.
enum class DataException : std::uint8_t {
    DataException,
    ArraySubscriptError,
    CharacterNotInRepertoire,
    DatetimeFieldOverflow,
    DivisionByZero,
    ErrorInAssignment,
    EscapeCharacterConflict,
    IndicatorOverflow,
    IntervalFieldOverflow,
    InvalidArgumentForLogarithm,
    InvalidArgumentForNtileFunction,
    InvalidArgumentForNthValueFunction,
    InvalidArgumentForPowerFunction,
    InvalidArgumentForWidthBucketFunction,
    InvalidCharacterValueForCast,
    InvalidDatetimeFormat,
    InvalidEscapeCharacter,
    InvalidEscapeOctet,
    InvalidEscapeSequence,
    NonstandardUseOfEscapeCharacter,
    InvalidIndicatorParameterValue,
    InvalidParameterValue,
    InvalidPrecedingOrFollowingSize,
    InvalidRegularExpression,
    InvalidRowCountInLimitClause,
    InvalidRowCountInResultOffsetClause,
    InvalidTablesampleArgument,
    InvalidTablesampleRepeat,
    InvalidTimeZoneDisplacementValue,
    InvalidUseOfEscapeCharacter,
    MostSpecificTypeMismatch,
    NullValueNotAllowed,
    NullValueNoIndicatorParameter,
    NumericValueOutOfRange,
    SequenceGeneratorLimitExceeded,
    StringDataLengthMismatch,
    StringDataRightTruncation,
    SubstringError,
    TrimError,
    UnterminatedCString,
    ZeroLengthCharacterString,
    FloatingPointException,
    InvalidTextRepresentation,
    InvalidBinaryRepresentation,
    BadCopyFileFormat,
    UntranslatableCharacter,
    NotAnXmlDocument,
    InvalidXmlDocument,
    InvalidXmlContent,
    InvalidXmlComment,
    InvalidXmlProcessingInstruction,
};

enum class IntegrityConstraintViolation : std::uint8_t {
    IntegrityConstraintViolation,
    RestrictViolation,
    NotNullViolation,
    ForeignKeyViolation,
    UniqueViolation,
    CheckViolation,
    ExclusionViolation,
};

enum class InvalidCursorState : std::uint8_t {
    InvalidCursorState,
};

enum class InvalidTransactionState : std::uint8_t {
    InvalidTransactionState,
    ActiveSqlTransaction,
    BranchTransactionAlreadyActive,
    HeldCursorRequiresSameIsolationLevel,
    InappropriateAccessModeForBranchTransaction,
    InappropriateIsolationLevelForBranchTransaction,
    NoActiveSqlTransactionForBranchTransaction,
    ReadOnlySqlTransaction,
    SchemaAndDataStatementMixingNotSupported,
    NoActiveSqlTransaction,
    InFailedSqlTransaction,
    IdleInTransactionSessionTimeout,
};

enum class InvalidSqlStatementName : std::uint8_t {
    InvalidSqlStatementName,
};

enum class TriggeredDataChangeViolation : std::uint8_t {
    TriggeredDataChangeViolation,
};

enum class InvalidAuthorizationSpecification : std::uint8_t {
    InvalidAuthorizationSpecification,
    InvalidPassword,
};

enum class DependentPrivilegeDescriptorsStillExist : std::uint8_t {
    DependentPrivilegeDescriptorsStillExist,
    DependentObjectsStillExist,
};

enum class InvalidTransactionTermination : std::uint8_t {
    InvalidTransactionTermination,
};

enum class SqlRoutineException : std::uint8_t {
    SqlRoutineException,
    FunctionExecutedNoReturnStatement,
    ModifyingSqlDataNotPermitted,
    ProhibitedSqlStatementAttempted,
    ReadingSqlDataNotPermitted,
};

enum class InvalidCursorName : std::uint8_t {
    InvalidCursorName,
};

// The conditions at indices 2, 3 and 4 have the same names and the same indices as those in
// SqlRoutineException. Only the class, 25 here against 23 there, tells the two sets apart, so
// neither the name nor the index is enough to identify one.
enum class ExternalRoutineException : std::uint8_t {
    ExternalRoutineException,
    ContainingSqlNotPermitted,
    ModifyingSqlDataNotPermitted,
    ProhibitedSqlStatementAttempted,
    ReadingSqlDataNotPermitted,
};

enum class ExternalRoutineInvocationException : std::uint8_t {
    ExternalRoutineInvocationException,
    InvalidSqlstateReturned,
    NullValueNotAllowed,
    TriggerProtocolViolated,
    SrfProtocolViolated,
    EventTriggerProtocolViolated,
};

enum class SavepointException : std::uint8_t {
    SavepointException,
    InvalidSavepointSpecification,
};

enum class InvalidCatalogName : std::uint8_t {
    InvalidCatalogName,
};

enum class InvalidSchemaName : std::uint8_t {
    InvalidSchemaName,
};

enum class TransactionRollback : std::uint8_t {
    TransactionRollback,
    TransactionIntegrityConstraintViolation,
    SerializationFailure,
    StatementCompletionUnknown,
    DeadlockDetected,
};

enum class SyntaxErrorOrAccessRuleViolation : std::uint8_t {
    SyntaxErrorOrAccessRuleViolation,
    SyntaxError,
    InsufficientPrivilege,
    CannotCoerce,
    GroupingError,
    WindowingError,
    InvalidRecursion,
    InvalidForeignKey,
    InvalidName,
    NameTooLong,
    ReservedName,
    DatatypeMismatch,
    IndeterminateDatatype,
    CollationMismatch,
    IndeterminateCollation,
    WrongObjectType,
    GeneratedAlways,
    UndefinedColumn,
    UndefinedFunction,
    UndefinedTable,
    UndefinedParameter,
    UndefinedObject,
    DuplicateColumn,
    DuplicateCursor,
    DuplicateDatabase,
    DuplicateFunction,
    DuplicatePreparedStatement,
    DuplicateSchema,
    DuplicateTable,
    DuplicateAlias,
    DuplicateObject,
    AmbiguousColumn,
    AmbiguousFunction,
    AmbiguousParameter,
    AmbiguousAlias,
    InvalidColumnReference,
    InvalidColumnDefinition,
    InvalidCursorDefinition,
    InvalidDatabaseDefinition,
    InvalidFunctionDefinition,
    InvalidPreparedStatementDefinition,
    InvalidSchemaDefinition,
    InvalidTableDefinition,
    InvalidObjectDefinition,
};

enum class WithCheckOptionViolation : std::uint8_t {
    WithCheckOptionViolation,
};

enum class InsufficientResources : std::uint8_t {
    InsufficientResources,
    DiskFull,
    OutOfMemory,
    TooManyConnections,
    ConfigurationLimitExceeded,
};

enum class ProgramLimitExceeded : std::uint8_t {
    ProgramLimitExceeded,
    StatementTooComplex,
    TooManyColumns,
    TooManyArguments,
};

enum class ObjectNotInPrerequisiteState : std::uint8_t {
    ObjectNotInPrerequisiteState,
    ObjectInUse,
    CantChangeRuntimeParam,
    LockNotAvailable,
};

enum class OperatorIntervention : std::uint8_t {
    OperatorIntervention,
    QueryCanceled,
    AdminShutdown,
    CrashShutdown,
    CannotConnectNow,
    DatabaseDropped,
};

enum class SystemError : std::uint8_t {
    SystemError,
    IoError,
    UndefinedFile,
    DuplicateFile,
};

// Index 0 is not always named after its class. Here it is SnapshotTooOld, and the next three
// classes use ConfigFileError, FdwError and PlpgsqlError. Code that looks for the general
// condition should test for index 0 rather than compare class and condition names.
enum class SnapshotFailure : std::uint8_t {
    SnapshotTooOld,
};

enum class ConfigurationFileError : std::uint8_t {
    ConfigFileError,
    LockFileExists,
};

// The Fdw prefix is part of the enumerator names. FdwOutOfMemory (class 40, index 18) is a
// different state from InsufficientResources::OutOfMemory (class 33, index 2), so a check for one
// does not catch the other.
enum class ForeignDataWrapperError : std::uint8_t {
    FdwError,
    FdwColumnNameNotFound,
    FdwDynamicParameterValueNeeded,
    FdwFunctionSequenceError,
    FdwInconsistentDescriptorInformation,
    FdwInvalidAttributeValue,
    FdwInvalidColumnName,
    FdwInvalidColumnNumber,
    FdwInvalidDataType,
    FdwInvalidDataTypeDescriptors,
    FdwInvalidDescriptorFieldIdentifier,
    FdwInvalidHandle,
    FdwInvalidOptionIndex,
    FdwInvalidOptionName,
    FdwInvalidStringLengthOrBufferLength,
    FdwInvalidStringFormat,
    FdwInvalidUseOfNullPointer,
    FdwTooManyHandles,
    FdwOutOfMemory,
    FdwNoSchemas,
    FdwOptionNameNotFound,
    FdwReplyHandle,
    FdwSchemaNotFound,
    FdwTableNotFound,
    FdwUnableToCreateExecution,
    FdwUnableToCreateReply,
    FdwUnableToEstablishConnection,
};

enum class PlPgSqlError : std::uint8_t {
    PlpgsqlError,
    RaiseException,
    NoDataFound,
    TooManyRows,
    AssertFailure,
};

enum class InternalError : std::uint8_t {
    InternalError,
    DataCorrupted,
    IndexCorrupted,
};

// Which class a condition enumeration belongs to.
template <typename Condition>
struct ClassOf;
// clang-format off
template <> struct ClassOf<SuccessfulCompletion> { static constexpr Class value = Class::SuccessfulCompletion; };
// One specialisation for each condition enumeration; the primary template is declared but not
// defined. For a type without a line here ClassOf<E>::value is ill-formed, which makes the
// Condition concept false instead of stopping the compilation inside it. That is what keeps
// unrelated enumerations, and Class itself, from converting to SqlState.
template <> struct ClassOf<Warning> { static constexpr Class value = Class::Warning; };
template <> struct ClassOf<NoData> { static constexpr Class value = Class::NoData; };
template <> struct ClassOf<SqlStatementNotYetComplete> { static constexpr Class value = Class::SqlStatementNotYetComplete; };
template <> struct ClassOf<ConnectionException> { static constexpr Class value = Class::ConnectionException; };
template <> struct ClassOf<TriggeredActionException> { static constexpr Class value = Class::TriggeredActionException; };
template <> struct ClassOf<FeatureNotSupported> { static constexpr Class value = Class::FeatureNotSupported; };
template <> struct ClassOf<InvalidTransactionInitiation> { static constexpr Class value = Class::InvalidTransactionInitiation; };
template <> struct ClassOf<LocatorException> { static constexpr Class value = Class::LocatorException; };
template <> struct ClassOf<InvalidGrantor> { static constexpr Class value = Class::InvalidGrantor; };
template <> struct ClassOf<InvalidRoleSpecification> { static constexpr Class value = Class::InvalidRoleSpecification; };
template <> struct ClassOf<DiagnosticsException> { static constexpr Class value = Class::DiagnosticsException; };
template <> struct ClassOf<CaseNotFound> { static constexpr Class value = Class::CaseNotFound; };
template <> struct ClassOf<CardinalityViolation> { static constexpr Class value = Class::CardinalityViolation; };
template <> struct ClassOf<DataException> { static constexpr Class value = Class::DataException; };
template <> struct ClassOf<IntegrityConstraintViolation> { static constexpr Class value = Class::IntegrityConstraintViolation; };
template <> struct ClassOf<InvalidCursorState> { static constexpr Class value = Class::InvalidCursorState; };
template <> struct ClassOf<InvalidTransactionState> { static constexpr Class value = Class::InvalidTransactionState; };
template <> struct ClassOf<InvalidSqlStatementName> { static constexpr Class value = Class::InvalidSqlStatementName; };
template <> struct ClassOf<TriggeredDataChangeViolation> { static constexpr Class value = Class::TriggeredDataChangeViolation; };
template <> struct ClassOf<InvalidAuthorizationSpecification> { static constexpr Class value = Class::InvalidAuthorizationSpecification; };
template <> struct ClassOf<DependentPrivilegeDescriptorsStillExist> { static constexpr Class value = Class::DependentPrivilegeDescriptorsStillExist; };
template <> struct ClassOf<InvalidTransactionTermination> { static constexpr Class value = Class::InvalidTransactionTermination; };
template <> struct ClassOf<SqlRoutineException> { static constexpr Class value = Class::SqlRoutineException; };
template <> struct ClassOf<InvalidCursorName> { static constexpr Class value = Class::InvalidCursorName; };
template <> struct ClassOf<ExternalRoutineException> { static constexpr Class value = Class::ExternalRoutineException; };
template <> struct ClassOf<ExternalRoutineInvocationException> { static constexpr Class value = Class::ExternalRoutineInvocationException; };
template <> struct ClassOf<SavepointException> { static constexpr Class value = Class::SavepointException; };
template <> struct ClassOf<InvalidCatalogName> { static constexpr Class value = Class::InvalidCatalogName; };
template <> struct ClassOf<InvalidSchemaName> { static constexpr Class value = Class::InvalidSchemaName; };
template <> struct ClassOf<TransactionRollback> { static constexpr Class value = Class::TransactionRollback; };
template <> struct ClassOf<SyntaxErrorOrAccessRuleViolation> { static constexpr Class value = Class::SyntaxErrorOrAccessRuleViolation; };
template <> struct ClassOf<WithCheckOptionViolation> { static constexpr Class value = Class::WithCheckOptionViolation; };
template <> struct ClassOf<InsufficientResources> { static constexpr Class value = Class::InsufficientResources; };
template <> struct ClassOf<ProgramLimitExceeded> { static constexpr Class value = Class::ProgramLimitExceeded; };
template <> struct ClassOf<ObjectNotInPrerequisiteState> { static constexpr Class value = Class::ObjectNotInPrerequisiteState; };
template <> struct ClassOf<OperatorIntervention> { static constexpr Class value = Class::OperatorIntervention; };
template <> struct ClassOf<SystemError> { static constexpr Class value = Class::SystemError; };
template <> struct ClassOf<SnapshotFailure> { static constexpr Class value = Class::SnapshotFailure; };
template <> struct ClassOf<ConfigurationFileError> { static constexpr Class value = Class::ConfigurationFileError; };
template <> struct ClassOf<ForeignDataWrapperError> { static constexpr Class value = Class::ForeignDataWrapperError; };
template <> struct ClassOf<PlPgSqlError> { static constexpr Class value = Class::PlPgSqlError; };
template <> struct ClassOf<InternalError> { static constexpr Class value = Class::InternalError; };
// clang-format on

template <typename E>
concept Condition = requires {
    ClassOf<E>::value;
};

}  // namespace sql_state

// A two-byte value, cheap to copy and passed by value throughout. There is no default constructor,
// so a SqlState always names some class and index; code that may not have one yet holds a
// std::optional<SqlState>, as parse_error_response does.
class SqlState {
public:
    // Takes the class from the enumerator's type and the index from its value:
    // InvalidAuthorizationSpecification::InvalidPassword gives class 20 and index 1, the state
    // whose code is 28P01. The class cannot be mismatched because the caller never passes it.
    // Being implicit, the conversion lets an enumerator stand wherever a SqlState is expected.
    template <sql_state::Condition E>
    constexpr SqlState(E condition) noexcept  // NOLINT: a condition is a SqlState
        : class_(sql_state::ClassOf<E>::value), condition_(static_cast<std::uint8_t>(condition)) {}

    // Nothing when the class has no condition of that index; in classes with
    // a single condition the index is ignored.
    static std::optional<SqlState> from_indices(sql_state::Class class_of, std::uint8_t condition) noexcept;

    constexpr sql_state::Class class_of() const noexcept { return class_; }
    // Means something only together with class_of(): index 1 is InvalidPassword in one class and
    // SyntaxError in another. Check the class before casting the index back to a condition
    // enumeration.
    constexpr std::uint8_t condition_index() const noexcept { return condition_; }

    // The class variant's name and the condition's name: InvalidAuthorizationSpecification, InvalidPassword.
    std::string_view class_name() const noexcept;
    // Not unique across classes: NullValueNotAllowed belongs to both DataException and
    // ExternalRoutineInvocationException. Pair it with class_name() wherever the text has to
    // identify the state.
    std::string_view condition_name() const noexcept;
    // "InvalidAuthorizationSpecification(InvalidPassword)".
    std::string debug_text() const;

    // Both halves must match: UniqueViolation is class 15 with index 4 and DeadlockDetected is
    // class 30 with index 4, so comparing the index alone would confuse them. As a friend taking
    // values it also accepts an enumerator on either side, as in state ==
    // TransactionRollback::DeadlockDetected, through the implicit constructor.
    friend constexpr bool operator==(SqlState a, SqlState b) noexcept {
        return a.class_ == b.class_ && a.condition_ == b.condition_;
    }

private:
    // Stores the pair without checking that the class has such a condition. It is private so that
    // outside code has to start from an enumerator or go through from_indices, which can refuse an
    // index.
    constexpr SqlState(sql_state::Class class_of, std::uint8_t condition) noexcept
        : class_(class_of), condition_(condition) {}

    // Together with condition_ this is the whole state; the code text and the names are not stored
    // but looked up from the pair.
    sql_state::Class class_;
    std::uint8_t condition_;
};

// The five-character code, "28P01".
std::string_view code_text(SqlState state) noexcept;
// The code and a NUL, 6 bytes.
std::span<const std::byte> code_c_string(SqlState state) noexcept;
// Exactly five bytes spelling a known code in the same letter case, and a
// NUL; anything else gives nothing.
std::optional<SqlState> parse_sql_state(std::span<const std::byte> value) noexcept;

// Every condition, class by class in code order.
std::span<const SqlState> all_sql_states() noexcept;

}  // namespace postgre_sql_errors

// A SqlState shows as its code.
template <>
struct fmt::formatter<postgre_sql_errors::SqlState> : fmt::formatter<std::string_view> {
    // The parse step is inherited from the string_view formatter, so width and alignment work as
    // for text: "{:>8}" puts three spaces before 28P01. The class and condition names are not
    // reachable through a format specification; debug_text() gives those.
    template <typename FormatContext>
    auto format(postgre_sql_errors::SqlState state, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(postgre_sql_errors::code_text(state), ctx);
    }
};
