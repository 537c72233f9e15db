#include "core/clients/ClientGrantOperation.h"

#include "core/base/HostFailure.h"
#include "platform/UUID.h"

namespace tessary {

ClientGrantOperation::Failure ClientGrantOperation::Failure::decode(const json::Json& value, std::string path) {
    const json::ObjectReader reader(value, std::move(path));
    Failure failure;
    failure.code = reader.requiredString("code");
    failure.message = reader.requiredString("message");
    return failure;
}

ClientGrantOperation ClientGrantOperation::decode(const json::Json& value, std::string path) {
    const json::ObjectReader reader(value, path);
    ClientGrantOperation operation;
    operation.command = reader.requiredString("command");
    operation.requestId = reader.requiredString("requestId");
    operation.clientId = reader.requiredString("clientId");
    operation.ok = reader.requiredBool("ok");
    if (const json::Json* error = reader.member("error"))
        operation.error = Failure::decode(*error, reader.pathOf("error"));
    return operation;
}

void ClientGrantOperation::validate() const {
    // The host only ever sends "grant_all_apps" with a fresh UUID; anything else cannot be an answer to it, and an
    // answer that claims success and failure at once cannot be trusted either way.
    const bool valid = command == "grant_all_apps" && platform::UUID::parse(requestId).has_value() &&
                       !clientId.empty() && (!ok || !error.has_value());
    if (!valid)
        throw HostFailure(HostFailure::invalidEvent);
}

void from_json(const json::Json& value, ClientGrantOperation::Failure& failure) {
    failure = ClientGrantOperation::Failure::decode(value);
}

void from_json(const json::Json& value, ClientGrantOperation& operation) {
    operation = ClientGrantOperation::decode(value);
}

} // namespace tessary
