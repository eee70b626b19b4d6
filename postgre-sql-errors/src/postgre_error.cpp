/*
 * Builds the ready-made FATAL record for a rejected password, with SQLSTATE 28P01 and an empty
 * list of further fields.
 */
#include "postgre_sql_errors/postgre_error.hpp"

namespace postgre_sql_errors {

PostgreError invalid_password_error() {
    return PostgreError{ErrorSeverity::FATAL,
                        sql_state::InvalidAuthorizationSpecification::InvalidPassword,
                        c_strings::to_c_string("Invalid password"),
                        {}};
}

}  // namespace postgre_sql_errors
