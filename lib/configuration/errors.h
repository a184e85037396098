// Errors of the settings model and the configuration manager.
#pragma once

#include "foundation/errors.h"

namespace corvane::configuration {

CORVANE_DECLARE_EXCEPTION(ConfigurationError, Exception);
// A key that names nothing in the configuration tree.
CORVANE_DECLARE_EXCEPTION(ObjectNotFoundError, ConfigurationError);
// An id that another live object of the same kind already holds.
CORVANE_DECLARE_EXCEPTION(DuplicateIDError, ValueError);

}  // namespace corvane::configuration
