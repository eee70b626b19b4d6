#include "errors/error.hpp"
