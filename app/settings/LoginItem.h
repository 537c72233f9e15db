#pragma once

#include "platform/LoginItemService.h"

namespace tessary {

// Opening the application at login, through the platform's login-item service for the main application.
namespace LoginItem {

using Status = platform::LoginItemService::Status;

Status status();
// Registers or unregisters the login item unless it already is as wanted. A failure of the service is thrown as
// the service's std::system_error.
void setEnabled(bool enabled);

} // namespace LoginItem
} // namespace tessary
