/*
 * Checks the conversion between five-character SQLSTATE codes and SqlState values in both
 * directions, using one table of code and debug text pairs as the reference. The first test walks
 * the table from text to value and back, the second starts from the library's own list of values
 * and compares it with the table position by position, so the order of the rows matters as well as
 * their content. The remaining tests cover named conditions, rejected input and construction from
 * a class and an index. No state is changed between tests, so they can run in any order.
 */
#include "postgre_sql_errors/sql_state.hpp"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using postgre_sql_errors::SqlState;
namespace sql_state = postgre_sql_errors::sql_state;

// Views the characters as raw bytes, the form parse_sql_state takes, without copying them. The
// span borrows from the caller's text, so that text has to outlive its use: a local string works,
// and so does a temporary consumed within the same full expression. The length comes from the
// string_view and not from a search for a NUL, which is why a std::string with a trailing or
// embedded NUL arrives complete.
std::span<const std::byte> bytes(std::string_view text) {
    // Reading char storage through std::byte is permitted by the aliasing rules, so the cast needs
    // no intermediate buffer.
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// One row of the reference table. Both views point at string literals, which live for the whole
// program, so the table can be constexpr and rows can be read without lifetime concerns. A new
// condition needs a row at the same position it has in all_sql_states(), because one test pairs
// the two by index. The rows are not in numeric order, for example 0100C comes before 01008, so
// sorting them would break that pairing.
struct Listed {
    // Five characters without the terminating NUL. The parser wants the NUL as a sixth byte, so
    // the tests add it themselves.
    std::string_view code;
    // Class name followed by the condition name in parentheses, compared character for character
    // with debug_text(). The two names can be equal, as in NoData(NoData), or differ, as in
    // SnapshotFailure(SnapshotTooOld), so neither can be derived from the other.
    std::string_view debug;
};

// Every condition with its code, as PostgreSQL lists them.
constexpr Listed listed[] = {
    {"00000", "SuccessfulCompletion(SuccessfulCompletion)"},
    {"01000", "Warning(Warning)"},
    {"0100C", "Warning(DynamicResultSetsReturned)"},
    {"01008", "Warning(ImplicitZeroBitPadding)"},
    {"01003", "Warning(NullValueEliminatedInSetFunction)"},
    {"01007", "Warning(PrivilegeNotGranted)"},
    {"01006", "Warning(PrivilegeNotRevoked)"},
    {"01004", "Warning(StringDataRightTruncation)"},
    {"01P01", "Warning(DeprecatedFeature)"},
    {"02000", "NoData(NoData)"},
    {"02001", "NoData(NoAdditionalDynamicResultSetsReturned)"},
    {"03000", "SqlStatementNotYetComplete(SqlStatementNotYetComplete)"},
    {"08000", "ConnectionException(ConnectionException)"},
    {"08003", "ConnectionException(ConnectionDoesNotExist)"},
    {"08006", "ConnectionException(ConnectionFailure)"},
    {"08001", "ConnectionException(SqlclientUnableToEstablishSqlconnection)"},
    {"08004", "ConnectionException(SqlserverRejectedEstablishmentOfSqlconnection)"},
    {"08007", "ConnectionException(TransactionResolutionUnknown)"},
    {"08P01", "ConnectionException(ProtocolViolation)"},
    {"09000", "TriggeredActionException(TriggeredActionException)"},
    {"0A000", "FeatureNotSupported(FeatureNotSupported)"},
    {"0B000", "InvalidTransactionInitiation(InvalidTransactionInitiation)"},
    {"0F000", "LocatorException(LocatorException)"},
    {"0F001", "LocatorException(InvalidLocatorSpecification)"},
    {"0L000", "InvalidGrantor(InvalidGrantor)"},
    {"0LP01", "InvalidGrantor(InvalidGrantOperation)"},
    {"0P000", "InvalidRoleSpecification(InvalidRoleSpecification)"},
    {"0Z000", "DiagnosticsException(DiagnosticsException)"},
    {"0Z002", "DiagnosticsException(StackedDiagnosticsAccessedWithoutActiveHandler)"},
    {"20000", "CaseNotFound(CaseNotFound)"},
    {"21000", "CardinalityViolation(CardinalityViolation)"},
    {"22000", "DataException(DataException)"},
    {"2202E", "DataException(ArraySubscriptError)"},
    {"22021", "DataException(CharacterNotInRepertoire)"},
    {"22008", "DataException(DatetimeFieldOverflow)"},
    {"22012", "DataException(DivisionByZero)"},
    {"22005", "DataException(ErrorInAssignment)"},
    {"2200B", "DataException(EscapeCharacterConflict)"},
    {"22022", "DataException(IndicatorOverflow)"},
    {"22015", "DataException(IntervalFieldOverflow)"},
    {"2201E", "DataException(InvalidArgumentForLogarithm)"},
    {"22014", "DataException(InvalidArgumentForNtileFunction)"},
    {"22016", "DataException(InvalidArgumentForNthValueFunction)"},
    {"2201F", "DataException(InvalidArgumentForPowerFunction)"},
    {"2201G", "DataException(InvalidArgumentForWidthBucketFunction)"},
    {"22018", "DataException(InvalidCharacterValueForCast)"},
    {"22007", "DataException(InvalidDatetimeFormat)"},
    {"22019", "DataException(InvalidEscapeCharacter)"},
    {"2200D", "DataException(InvalidEscapeOctet)"},
    {"22025", "DataException(InvalidEscapeSequence)"},
    {"22P06", "DataException(NonstandardUseOfEscapeCharacter)"},
    {"22010", "DataException(InvalidIndicatorParameterValue)"},
    {"22023", "DataException(InvalidParameterValue)"},
    {"22013", "DataException(InvalidPrecedingOrFollowingSize)"},
    {"2201B", "DataException(InvalidRegularExpression)"},
    {"2201W", "DataException(InvalidRowCountInLimitClause)"},
    {"2201X", "DataException(InvalidRowCountInResultOffsetClause)"},
    {"2202H", "DataException(InvalidTablesampleArgument)"},
    {"2202G", "DataException(InvalidTablesampleRepeat)"},
    {"22009", "DataException(InvalidTimeZoneDisplacementValue)"},
    {"2200C", "DataException(InvalidUseOfEscapeCharacter)"},
    {"2200G", "DataException(MostSpecificTypeMismatch)"},
    {"22004", "DataException(NullValueNotAllowed)"},
    {"22002", "DataException(NullValueNoIndicatorParameter)"},
    {"22003", "DataException(NumericValueOutOfRange)"},
    {"2200H", "DataException(SequenceGeneratorLimitExceeded)"},
    {"22026", "DataException(StringDataLengthMismatch)"},
    {"22001", "DataException(StringDataRightTruncation)"},
    {"22011", "DataException(SubstringError)"},
    {"22027", "DataException(TrimError)"},
    {"22024", "DataException(UnterminatedCString)"},
    {"2200F", "DataException(ZeroLengthCharacterString)"},
    {"22P01", "DataException(FloatingPointException)"},
    {"22P02", "DataException(InvalidTextRepresentation)"},
    {"22P03", "DataException(InvalidBinaryRepresentation)"},
    {"22P04", "DataException(BadCopyFileFormat)"},
    {"22P05", "DataException(UntranslatableCharacter)"},
    {"2200L", "DataException(NotAnXmlDocument)"},
    {"2200M", "DataException(InvalidXmlDocument)"},
    {"2200N", "DataException(InvalidXmlContent)"},
    {"2200S", "DataException(InvalidXmlComment)"},
    {"2200T", "DataException(InvalidXmlProcessingInstruction)"},
    {"23000", "IntegrityConstraintViolation(IntegrityConstraintViolation)"},
    {"23001", "IntegrityConstraintViolation(RestrictViolation)"},
    {"23502", "IntegrityConstraintViolation(NotNullViolation)"},
    {"23503", "IntegrityConstraintViolation(ForeignKeyViolation)"},
    {"23505", "IntegrityConstraintViolation(UniqueViolation)"},
    {"23514", "IntegrityConstraintViolation(CheckViolation)"},
    {"23P01", "IntegrityConstraintViolation(ExclusionViolation)"},
    {"24000", "InvalidCursorState(InvalidCursorState)"},
    {"25000", "InvalidTransactionState(InvalidTransactionState)"},
    {"25001", "InvalidTransactionState(ActiveSqlTransaction)"},
    {"25002", "InvalidTransactionState(BranchTransactionAlreadyActive)"},
    {"25008", "InvalidTransactionState(HeldCursorRequiresSameIsolationLevel)"},
    {"25003", "InvalidTransactionState(InappropriateAccessModeForBranchTransaction)"},
    {"25004", "InvalidTransactionState(InappropriateIsolationLevelForBranchTransaction)"},
    {"25005", "InvalidTransactionState(NoActiveSqlTransactionForBranchTransaction)"},
    {"25006", "InvalidTransactionState(ReadOnlySqlTransaction)"},
    {"25007", "InvalidTransactionState(SchemaAndDataStatementMixingNotSupported)"},
    {"25P01", "InvalidTransactionState(NoActiveSqlTransaction)"},
    {"25P02", "InvalidTransactionState(InFailedSqlTransaction)"},
    {"25P03", "InvalidTransactionState(IdleInTransactionSessionTimeout)"},
    {"26000", "InvalidSqlStatementName(InvalidSqlStatementName)"},
    {"27000", "TriggeredDataChangeViolation(TriggeredDataChangeViolation)"},
    {"28000", "InvalidAuthorizationSpecification(InvalidAuthorizationSpecification)"},
    {"28P01", "InvalidAuthorizationSpecification(InvalidPassword)"},
    {"2B000", "DependentPrivilegeDescriptorsStillExist(DependentPrivilegeDescriptorsStillExist)"},
    {"2BP01", "DependentPrivilegeDescriptorsStillExist(DependentObjectsStillExist)"},
    {"2D000", "InvalidTransactionTermination(InvalidTransactionTermination)"},
    {"2F000", "SqlRoutineException(SqlRoutineException)"},
    {"2F005", "SqlRoutineException(FunctionExecutedNoReturnStatement)"},
    {"2F002", "SqlRoutineException(ModifyingSqlDataNotPermitted)"},
    {"2F003", "SqlRoutineException(ProhibitedSqlStatementAttempted)"},
    {"2F004", "SqlRoutineException(ReadingSqlDataNotPermitted)"},
    {"34000", "InvalidCursorName(InvalidCursorName)"},
    {"38000", "ExternalRoutineException(ExternalRoutineException)"},
    {"38001", "ExternalRoutineException(ContainingSqlNotPermitted)"},
    {"38002", "ExternalRoutineException(ModifyingSqlDataNotPermitted)"},
    {"38003", "ExternalRoutineException(ProhibitedSqlStatementAttempted)"},
    {"38004", "ExternalRoutineException(ReadingSqlDataNotPermitted)"},
    {"39000", "ExternalRoutineInvocationException(ExternalRoutineInvocationException)"},
    {"39001", "ExternalRoutineInvocationException(InvalidSqlstateReturned)"},
    {"39004", "ExternalRoutineInvocationException(NullValueNotAllowed)"},
    {"39P01", "ExternalRoutineInvocationException(TriggerProtocolViolated)"},
    {"39P02", "ExternalRoutineInvocationException(SrfProtocolViolated)"},
    {"39P03", "ExternalRoutineInvocationException(EventTriggerProtocolViolated)"},
    {"3B000", "SavepointException(SavepointException)"},
    {"3B001", "SavepointException(InvalidSavepointSpecification)"},
    {"3D000", "InvalidCatalogName(InvalidCatalogName)"},
    {"3F000", "InvalidSchemaName(InvalidSchemaName)"},
    {"40000", "TransactionRollback(TransactionRollback)"},
    {"40002", "TransactionRollback(TransactionIntegrityConstraintViolation)"},
    {"40001", "TransactionRollback(SerializationFailure)"},
    {"40003", "TransactionRollback(StatementCompletionUnknown)"},
    {"40P01", "TransactionRollback(DeadlockDetected)"},
    {"42000", "SyntaxErrorOrAccessRuleViolation(SyntaxErrorOrAccessRuleViolation)"},
    {"42601", "SyntaxErrorOrAccessRuleViolation(SyntaxError)"},
    {"42501", "SyntaxErrorOrAccessRuleViolation(InsufficientPrivilege)"},
    {"42846", "SyntaxErrorOrAccessRuleViolation(CannotCoerce)"},
    {"42803", "SyntaxErrorOrAccessRuleViolation(GroupingError)"},
    {"42P20", "SyntaxErrorOrAccessRuleViolation(WindowingError)"},
    {"42P19", "SyntaxErrorOrAccessRuleViolation(InvalidRecursion)"},
    {"42830", "SyntaxErrorOrAccessRuleViolation(InvalidForeignKey)"},
    {"42602", "SyntaxErrorOrAccessRuleViolation(InvalidName)"},
    {"42622", "SyntaxErrorOrAccessRuleViolation(NameTooLong)"},
    {"42939", "SyntaxErrorOrAccessRuleViolation(ReservedName)"},
    {"42804", "SyntaxErrorOrAccessRuleViolation(DatatypeMismatch)"},
    {"42P18", "SyntaxErrorOrAccessRuleViolation(IndeterminateDatatype)"},
    {"42P21", "SyntaxErrorOrAccessRuleViolation(CollationMismatch)"},
    {"42P22", "SyntaxErrorOrAccessRuleViolation(IndeterminateCollation)"},
    {"42809", "SyntaxErrorOrAccessRuleViolation(WrongObjectType)"},
    {"428C9", "SyntaxErrorOrAccessRuleViolation(GeneratedAlways)"},
    {"42703", "SyntaxErrorOrAccessRuleViolation(UndefinedColumn)"},
    {"42883", "SyntaxErrorOrAccessRuleViolation(UndefinedFunction)"},
    {"42P01", "SyntaxErrorOrAccessRuleViolation(UndefinedTable)"},
    {"42P02", "SyntaxErrorOrAccessRuleViolation(UndefinedParameter)"},
    {"42704", "SyntaxErrorOrAccessRuleViolation(UndefinedObject)"},
    {"42701", "SyntaxErrorOrAccessRuleViolation(DuplicateColumn)"},
    {"42P03", "SyntaxErrorOrAccessRuleViolation(DuplicateCursor)"},
    {"42P04", "SyntaxErrorOrAccessRuleViolation(DuplicateDatabase)"},
    {"42723", "SyntaxErrorOrAccessRuleViolation(DuplicateFunction)"},
    {"42P05", "SyntaxErrorOrAccessRuleViolation(DuplicatePreparedStatement)"},
    {"42P06", "SyntaxErrorOrAccessRuleViolation(DuplicateSchema)"},
    {"42P07", "SyntaxErrorOrAccessRuleViolation(DuplicateTable)"},
    {"42712", "SyntaxErrorOrAccessRuleViolation(DuplicateAlias)"},
    {"42710", "SyntaxErrorOrAccessRuleViolation(DuplicateObject)"},
    {"42702", "SyntaxErrorOrAccessRuleViolation(AmbiguousColumn)"},
    {"42725", "SyntaxErrorOrAccessRuleViolation(AmbiguousFunction)"},
    {"42P08", "SyntaxErrorOrAccessRuleViolation(AmbiguousParameter)"},
    {"42P09", "SyntaxErrorOrAccessRuleViolation(AmbiguousAlias)"},
    {"42P10", "SyntaxErrorOrAccessRuleViolation(InvalidColumnReference)"},
    {"42611", "SyntaxErrorOrAccessRuleViolation(InvalidColumnDefinition)"},
    {"42P11", "SyntaxErrorOrAccessRuleViolation(InvalidCursorDefinition)"},
    {"42P12", "SyntaxErrorOrAccessRuleViolation(InvalidDatabaseDefinition)"},
    {"42P13", "SyntaxErrorOrAccessRuleViolation(InvalidFunctionDefinition)"},
    {"42P14", "SyntaxErrorOrAccessRuleViolation(InvalidPreparedStatementDefinition)"},
    {"42P15", "SyntaxErrorOrAccessRuleViolation(InvalidSchemaDefinition)"},
    {"42P16", "SyntaxErrorOrAccessRuleViolation(InvalidTableDefinition)"},
    {"42P17", "SyntaxErrorOrAccessRuleViolation(InvalidObjectDefinition)"},
    {"44000", "WithCheckOptionViolation(WithCheckOptionViolation)"},
    {"53000", "InsufficientResources(InsufficientResources)"},
    {"53100", "InsufficientResources(DiskFull)"},
    {"53200", "InsufficientResources(OutOfMemory)"},
    {"53300", "InsufficientResources(TooManyConnections)"},
    {"53400", "InsufficientResources(ConfigurationLimitExceeded)"},
    {"54000", "ProgramLimitExceeded(ProgramLimitExceeded)"},
    {"54001", "ProgramLimitExceeded(StatementTooComplex)"},
    {"54011", "ProgramLimitExceeded(TooManyColumns)"},
    {"54023", "ProgramLimitExceeded(TooManyArguments)"},
    {"55000", "ObjectNotInPrerequisiteState(ObjectNotInPrerequisiteState)"},
    {"55006", "ObjectNotInPrerequisiteState(ObjectInUse)"},
    {"55P02", "ObjectNotInPrerequisiteState(CantChangeRuntimeParam)"},
    {"55P03", "ObjectNotInPrerequisiteState(LockNotAvailable)"},
    {"57000", "OperatorIntervention(OperatorIntervention)"},
    {"57014", "OperatorIntervention(QueryCanceled)"},
    {"57P01", "OperatorIntervention(AdminShutdown)"},
    {"57P02", "OperatorIntervention(CrashShutdown)"},
    {"57P03", "OperatorIntervention(CannotConnectNow)"},
    {"57P04", "OperatorIntervention(DatabaseDropped)"},
    {"58000", "SystemError(SystemError)"},
    {"58030", "SystemError(IoError)"},
    {"58P01", "SystemError(UndefinedFile)"},
    {"58P02", "SystemError(DuplicateFile)"},
    {"72000", "SnapshotFailure(SnapshotTooOld)"},
    {"F0000", "ConfigurationFileError(ConfigFileError)"},
    {"F0001", "ConfigurationFileError(LockFileExists)"},
    {"HV000", "ForeignDataWrapperError(FdwError)"},
    {"HV005", "ForeignDataWrapperError(FdwColumnNameNotFound)"},
    {"HV002", "ForeignDataWrapperError(FdwDynamicParameterValueNeeded)"},
    {"HV010", "ForeignDataWrapperError(FdwFunctionSequenceError)"},
    {"HV021", "ForeignDataWrapperError(FdwInconsistentDescriptorInformation)"},
    {"HV024", "ForeignDataWrapperError(FdwInvalidAttributeValue)"},
    {"HV007", "ForeignDataWrapperError(FdwInvalidColumnName)"},
    {"HV008", "ForeignDataWrapperError(FdwInvalidColumnNumber)"},
    {"HV004", "ForeignDataWrapperError(FdwInvalidDataType)"},
    {"HV006", "ForeignDataWrapperError(FdwInvalidDataTypeDescriptors)"},
    {"HV091", "ForeignDataWrapperError(FdwInvalidDescriptorFieldIdentifier)"},
    {"HV00B", "ForeignDataWrapperError(FdwInvalidHandle)"},
    {"HV00C", "ForeignDataWrapperError(FdwInvalidOptionIndex)"},
    {"HV00D", "ForeignDataWrapperError(FdwInvalidOptionName)"},
    {"HV090", "ForeignDataWrapperError(FdwInvalidStringLengthOrBufferLength)"},
    {"HV00A", "ForeignDataWrapperError(FdwInvalidStringFormat)"},
    {"HV009", "ForeignDataWrapperError(FdwInvalidUseOfNullPointer)"},
    {"HV014", "ForeignDataWrapperError(FdwTooManyHandles)"},
    {"HV001", "ForeignDataWrapperError(FdwOutOfMemory)"},
    {"HV00P", "ForeignDataWrapperError(FdwNoSchemas)"},
    {"HV00J", "ForeignDataWrapperError(FdwOptionNameNotFound)"},
    {"HV00K", "ForeignDataWrapperError(FdwReplyHandle)"},
    {"HV00Q", "ForeignDataWrapperError(FdwSchemaNotFound)"},
    {"HV00R", "ForeignDataWrapperError(FdwTableNotFound)"},
    {"HV00L", "ForeignDataWrapperError(FdwUnableToCreateExecution)"},
    {"HV00M", "ForeignDataWrapperError(FdwUnableToCreateReply)"},
    {"HV00N", "ForeignDataWrapperError(FdwUnableToEstablishConnection)"},
    {"P0000", "PlPgSqlError(PlpgsqlError)"},
    {"P0001", "PlPgSqlError(RaiseException)"},
    {"P0002", "PlPgSqlError(NoDataFound)"},
    {"P0003", "PlPgSqlError(TooManyRows)"},
    {"P0004", "PlPgSqlError(AssertFailure)"},
    {"XX000", "InternalError(InternalError)"},
    {"XX001", "InternalError(DataCorrupted)"},
    {"XX002", "InternalError(IndexCorrupted)"},
};

// Takes each row through the full cycle: code plus NUL is parsed, the resulting value is asked for
// its debug text, and both code forms are produced again. Checking the debug text as well as the
// code matters, because a parser that merely stored the input characters would pass a pure round
// trip without having recognised the condition. For 28P01 the value has to report
// InvalidAuthorizationSpecification(InvalidPassword) before its code is compared.
TEST(SqlState, EveryListedCodeParsesToItsConditionAndBack) {
    std::set<std::string> debug_texts;
    for (const auto& [code, debug] : listed) {
        // Appending the character '\0' really lengthens the std::string, so 28P01 becomes six
        // bytes. Appending the literal "\0" instead would add nothing, since a C string ends at
        // its first NUL.
        const std::string with_nul = std::string(code) + '\0';
        const auto state = postgre_sql_errors::parse_sql_state(bytes(with_nul));
        // An assertion and not an expectation, because the lines below dereference the optional,
        // which is undefined when it is empty. A failure here leaves the test at once, so later
        // rows are not visited; the streamed code tells which row stopped it.
        ASSERT_TRUE(state.has_value()) << code;
        EXPECT_EQ(state->debug_text(), debug) << code;
        EXPECT_EQ(postgre_sql_errors::code_text(*state), code);
        // The C string form carries its terminator inside its size. Comparing it with with_nul,
        // and not with code, therefore checks six bytes, while code_text just above yields the
        // five visible characters.
        const auto c_string = postgre_sql_errors::code_c_string(*state);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(c_string.data()), c_string.size()), with_nul);
        // Collected to detect repeats after the loop, since a set silently drops a text it already
        // holds.
        debug_texts.insert(std::string(debug));
    }
    // The sizes agree only if no two rows share a debug text. Condition names alone would not be
    // unique: ModifyingSqlDataNotPermitted belongs to both 2F002 and 38002, and
    // NullValueNotAllowed to both 22004 and 39004. The class name in front keeps them apart.
    // Together with the comparison in the loop this also shows that no two codes parse to the same
    // condition.
    EXPECT_EQ(debug_texts.size(), std::size(listed));
}

// Runs in the opposite direction, from the library's values to their codes, so a value that has no
// row in the table is noticed too. For each value it also rebuilds a sibling from the same class
// at index 0 and compares the first two characters of both codes. For 28P01 the class is
// InvalidAuthorizationSpecification, whose index 0 value has to start with 28 as well.
TEST(SqlState, EveryValueRoundTripsThroughItsCode) {
    const auto all = postgre_sql_errors::all_sql_states();
    // Has to hold before the loop, which uses one index for both sequences and would read past the
    // end of the table if the library had more values than rows.
    ASSERT_EQ(all.size(), std::size(listed));
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Fixes the order of all_sql_states() to the order of the rows. Swapping two rows, or two
        // values in the library, fails at both positions even though the sets of codes stay equal.
        EXPECT_EQ(postgre_sql_errors::code_text(all[i]), listed[i].code);
        // The C string form goes into the parser unchanged, which works because it already ends
        // with the NUL that the parser requires.
        const auto back = postgre_sql_errors::parse_sql_state(postgre_sql_errors::code_c_string(all[i]));
        ASSERT_TRUE(back.has_value());
        // Compares the values themselves and not their texts, so equality of SqlState is exercised
        // along with parsing.
        EXPECT_EQ(*back, all[i]) << listed[i].code;
        // Codes share the prefix of their class.
        EXPECT_EQ(listed[i].code.substr(0, 2),
                  postgre_sql_errors::code_text(*SqlState::from_indices(all[i].class_of(), 0)).substr(0, 2));
    }
}

// Ties the named constants to their codes, which the table tests cannot do because they reach
// values only through parsing or through the list. The constants are passed where an SqlState is
// expected, so their implicit conversion is covered as well. A class and a condition may have the
// same name, as in SystemError::SystemError, which is the general condition 58000.
TEST(SqlState, NamedConditionsHaveTheirCodes) {
    EXPECT_EQ(postgre_sql_errors::code_text(sql_state::InvalidAuthorizationSpecification::InvalidPassword), "28P01");
    EXPECT_EQ(postgre_sql_errors::code_text(sql_state::InvalidTransactionState::ReadOnlySqlTransaction), "25006");
    EXPECT_EQ(postgre_sql_errors::code_text(sql_state::SystemError::SystemError), "58000");
    // The s suffix builds the string from the literal's full length, so the written \0 is kept and
    // six bytes reach the parser. Without the suffix the text would be measured up to the first
    // NUL and arrive as five bytes, which is rejected.
    EXPECT_EQ(*postgre_sql_errors::parse_sql_state(bytes("00000\0"s)),
              SqlState(sql_state::SuccessfulCompletion::SuccessfulCompletion));
    // Copy initialization from the constant compiles only while that conversion stays implicit;
    // making it explicit would break this line. The class has a single condition whose name
    // differs from the class name, so a mix-up of the two would show in the debug text.
    const SqlState snapshot = sql_state::SnapshotFailure::SnapshotTooOld;
    EXPECT_EQ(postgre_sql_errors::code_text(snapshot), "72000");
    EXPECT_EQ(snapshot.debug_text(), "SnapshotFailure(SnapshotTooOld)");
    // Formatting gives the bare code, not the debug text, so formatted output contains 72000 and
    // no condition name.
    EXPECT_EQ(fmt::format("{}", snapshot), "72000");
}

// The parser accepts an exact match of five listed characters plus one NUL and nothing else. The
// inputs each miss that in one way: lower case letters, no NUL, a second NUL, an x where the NUL
// belongs, an unlisted code in the known class 22, four characters plus NUL, an unknown class, and
// no bytes at all. An unknown code gives an empty optional, with no fallback to the general
// condition of its class: 22999 does not become 22000.
TEST(SqlState, AnythingButAListedCodeAndNulIsUnknown) {
    for (const std::string& value :
         {"28p01\0"s, "28P01"s, "28P01\0\0"s, "28P01x"s, "22999\0"s, "2800\0"s, "ZZ000\0"s, ""s}) {
        // The size is printed in place of the value, which may contain NULs. Size 7 means the
        // doubled NUL and 0 the empty input, 5 stands for the missing NUL or the four-character
        // code, and 6 for one of the other four.
        EXPECT_FALSE(postgre_sql_errors::parse_sql_state(bytes(value)).has_value()) << value.size();
    }
}

// Pins down how from_indices treats an index beyond the conditions of a class. SnapshotFailure has
// one row in the table, so the class alone determines the value and the index is not checked. A
// class with several conditions does check it and returns an empty optional when the index is too
// large. Callers therefore cannot use from_indices to validate an index for a class like
// SnapshotFailure.
TEST(SqlState, SingleConditionClassesIgnoreTheIndex) {
    const auto state = SqlState::from_indices(sql_state::Class::SnapshotFailure, 7);
    ASSERT_TRUE(state.has_value());
    // Index 7 leads to the same 72000 as the class's only condition.
    EXPECT_EQ(postgre_sql_errors::code_text(*state), "72000");
    // This class has two rows, 28000 and 28P01, so the valid indices are 0 and 1, and 2 is the
    // first one outside the range.
    EXPECT_FALSE(SqlState::from_indices(sql_state::Class::InvalidAuthorizationSpecification, 2).has_value());
}

}  // namespace
