/*
 * Checks how client records and grant answers are read from JSON, compared and judged. Record
 * texts pass through decodeRecord, and decodingCode turns a thrown DecodingError into a number, so
 * that accepted and refused texts share one table. Grant answers are tested in two stages:
 * decoding refuses a wrong shape with DecodingError, while validate refuses a well-shaped answer
 * with HostFailure.
 */
#include "core/base/HostFailure.h"
#include "core/base/JSONDecoding.h"
#include "core/clients/ClientGrantOperation.h"
#include "core/clients/ClientRecord.h"
#include "tests/support/TestSupport.h"

#include <string>
#include <vector>

namespace tessary {
namespace {

using Strings = std::vector<std::string>;

// The text must be well-formed JSON, since parsing comes before the decoding that is under test.
ClientRecord decodeRecord(const std::string& text) {
    return ClientRecord::decode(json::parse(text));
}

// Gives 0 when decoding succeeds, so an expected failure needs a code other than 0. Exceptions of
// other types are not caught here and fail the test that called.
long decodingCode(const std::string& text) {
    try {
        decodeRecord(text);
    } catch (const DecodingError& error) {
        return error.code();
    }
    return 0;
}

TEST(ClientRecord, DecodesEveryMemberAndIgnoresUnknownOnes) {
    // A null foreground and an absent one both become nullopt, while the empty profiles list stays
    // a list with no entries. The unknown member holds an object, so nested values are skipped as
    // well.
    const ClientRecord record =
        decodeRecord(R"({"id":"c1","name":"Agent","appIds":["com.a"],"allApps":false,"browser":true,"foreground":null,)"
                     R"("profiles":[],"lastUsedAt":1700000000000,"scopes":{"new":true}})");
    EXPECT_EQ(record,
              ClientRecord("c1", "Agent", Strings{"com.a"}, false, true, std::nullopt, Strings{}, 1700000000000));
    // Goes through the JSON library's own conversion instead of calling decode, and shows that id
    // and name alone are enough.
    EXPECT_EQ(json::parse(R"({"id":"c1","name":"Agent"})").get<ClientRecord>(), ClientRecord("c1", "Agent"));
}

TEST(ClientRecord, IdentityIsRequiredAndTypesAreStrict) {
    const struct {
        const char* text;
        // 0 means accepted, 4865 a missing or null identity member, 4864 a value of the wrong type
        // or one that does not fit. An empty name is present and a string, so it passes;
        // 18446744073709551615 is an integer, yet too large for lastUsedAt.
        long code;
    } cases[] = {
        {R"({"id":"c1","name":""})", 0},
        {R"({"name":"n"})", 4865},
        {R"({"id":"c1","name":null})", 4865},
        {R"({"id":1,"name":"n"})", 4864},
        {R"({"id":"c1","name":"n","allApps":"true"})", 4864},
        {R"({"id":"c1","name":"n","appIds":["a",2]})", 4864},
        {R"({"id":"c1","name":"n","profiles":"work"})", 4864},
        {R"({"id":"c1","name":"n","lastUsedAt":1.5})", 4864},
        {R"({"id":"c1","name":"n","lastUsedAt":18446744073709551615})", 4864},
        {R"(["c1","n"])", 4864},
    };
    for (const auto& item : cases)
        EXPECT_EQ(decodingCode(item.text), item.code) << item.text;
}

TEST(ClientRecord, AccessDecidesWhetherAllAppsCanBeGranted) {
    // Typed empty values let a row say absent. An absent app list (noApps) is a different value
    // from an empty one (Strings{}).
    const std::optional<bool> none;
    const std::optional<Strings> noApps;
    const struct {
        ClientRecord record;
        bool desktop;
        bool allAppsAccess;
        // In every row this is true exactly when desktop is true and allAppsAccess is false. With
        // allApps true and foreground true there is nothing left to grant; with foreground absent
        // or false the upgrade is still open.
        bool canGrant;
    } cases[] = {
        // Only an identity: no desktop access, nothing to upgrade.
        {ClientRecord("c", "n"), false, false, false},
        // Browser-only clients are never upgraded.
        {ClientRecord("c", "n", Strings{}, false, true, true), false, false, false},
        {ClientRecord("c", "n", Strings{"com.a"}, false), true, false, true},
        {ClientRecord("c", "n", noApps, true, none, none), true, false, true},
        {ClientRecord("c", "n", noApps, true, none, false), true, false, true},
        {ClientRecord("c", "n", Strings{}, true, false, true), true, true, false},
        // Foreground alone is not all apps.
        {ClientRecord("c", "n", noApps, false, none, true), false, false, false},
    };
    for (const auto& item : cases) {
        // Rows have no names, so these fields identify a failing one. An absent flag prints like
        // false, so the two rows that differ only in foreground none and false print the same
        // trace.
        SCOPED_TRACE(testing::Message() << "appIds " << (item.record.appIds ? item.record.appIds->size() : -1)
                                        << ", allApps " << item.record.allApps.value_or(false) << ", foreground "
                                        << item.record.foreground.value_or(false));
        EXPECT_EQ(item.record.hasDesktopAccess(), item.desktop);
        EXPECT_EQ(item.record.hasAllAppsAccess(), item.allAppsAccess);
        EXPECT_EQ(item.record.canGrantAllApps(), item.canGrant);
    }
}

// Characters are counted as a reader sees them, not as bytes. The ten Chinese characters are cut
// to eight, which is 24 bytes, and the e with its combining accent counts once, so that result is
// ten bytes long.
TEST(ClientRecord, ShortIDKeepsTheFirstEightCharacters) {
    EXPECT_EQ(ClientRecord::shortID("abc"), "abc");
    EXPECT_EQ(ClientRecord::shortID(""), "");
    EXPECT_EQ(ClientRecord::shortID("12345678"), "12345678");
    // The member form shortens the record's own id; for a UUID this is the group before the first
    // dash.
    EXPECT_EQ(ClientRecord("6f1b3c2a-9d4e-4c1b-8a7f-0e2d3c4b5a69", "n").shortID(), "6f1b3c2a");
    // Never half a character.
    EXPECT_EQ(ClientRecord::shortID("客户端标识符一二三四"), "客户端标识符一二");
    // Nor a letter without its accent.
    EXPECT_EQ(ClientRecord::shortID("abcdefge\xCC\x81xyz"), "abcdefge\xCC\x81");
}

TEST(ClientRecord, SameGrantIgnoresProfilesAndLastUse) {
    // Every field is set, so that each copy below can differ from it in a chosen one.
    const ClientRecord shown("c1", "Agent", Strings{"com.a"}, false, true, false, Strings{"work"}, 10);
    ClientRecord later = shown;
    later.profiles = std::nullopt;
    later.lastUsedAt = 99;
    // The same pair has the same grant and is still unequal: operator== also compares profiles and
    // lastUsedAt.
    EXPECT_TRUE(shown.hasSameGrant(later));
    EXPECT_NE(shown, later);

    ClientRecord renamed = shown;
    renamed.name = "Agent 2";
    ClientRecord rescoped = shown;
    rescoped.appIds = Strings{"com.a", "com.b"};
    ClientRecord foregroundUnknown = shown;
    foregroundUnknown.foreground = std::nullopt; // absent equals only absent
    ClientRecord other = shown;
    other.id = "c2";
    for (const ClientRecord& changed : {renamed, rescoped, foregroundUnknown, other})
        EXPECT_FALSE(shown.hasSameGrant(changed)) << changed.id << " " << changed.name;
}

// Upper case on purpose of the comparison below: decoding must hand back the spelling it was
// given. The validity table adds a lower-case form, which is accepted too.
const std::string uuid = "6F1B3C2A-9D4E-4C1B-8A7F-0E2D3C4B5A69";

TEST(ClientGrantOperation, DecodesTheRuntimeAnswer) {
    const ClientGrantOperation operation = ClientGrantOperation::decode(
        json::parse(R"({"command":"grant_all_apps","requestId":")" + uuid +
                    R"(","clientId":"c1","ok":false,"error":{"code":"unauthorized","message":"revoked"},"extra":1})"));
    EXPECT_EQ(operation.command, "grant_all_apps");
    EXPECT_EQ(operation.requestId, uuid);
    EXPECT_EQ(operation.clientId, "c1");
    EXPECT_FALSE(operation.ok);
    EXPECT_EQ(operation.error, (ClientGrantOperation::Failure{"unauthorized", "revoked"}));

    // Each text spoils one thing: ok is absent, error has no members, or error has a code without
    // a message.
    for (const char* text : {R"({"command":"grant_all_apps","requestId":"r","clientId":"c"})",
                             R"({"command":"grant_all_apps","requestId":"r","clientId":"c","ok":true,"error":{}})",
                             R"({"command":"grant_all_apps","requestId":"r","clientId":"c","ok":true,)"
                             R"("error":{"code":"x"}})"}) {
        EXPECT_THROW(ClientGrantOperation::decode(json::parse(text)), DecodingError) << text;
    }
    EXPECT_THROW(ClientGrantOperation::decode(json::parse(R"({"command":"grant_all_apps","requestId":"r",)"
                                                          R"("clientId":"c","ok":"yes"})")),
                 DecodingError);
}

TEST(ClientGrantOperation, ValidOnlyAsAnAnswerToAGrant) {
    const ClientGrantOperation::Failure failure{"not_found", "no such client"};
    // The fields are command, requestId, clientId, ok and error. An error may accompany only ok
    // false, but ok false without an error is still valid. The command is compared with its case,
    // and one trailing blank is enough to spoil the request id.
    const struct {
        ClientGrantOperation operation;
        bool valid;
    } cases[] = {
        {{"grant_all_apps", uuid, "c1", true, std::nullopt}, true},
        {{"grant_all_apps", "6f1b3c2a-9d4e-4c1b-8a7f-0e2d3c4b5a69", "c1", true, std::nullopt}, true},
        {{"grant_all_apps", uuid, "c1", false, std::nullopt}, true},
        {{"grant_all_apps", uuid, "c1", false, failure}, true},
        {{"grant_all_apps", uuid, "c1", true, failure}, false},
        {{"revoke", uuid, "c1", true, std::nullopt}, false},
        {{"Grant_all_apps", uuid, "c1", true, std::nullopt}, false},
        {{"grant_all_apps", "not-a-uuid", "c1", true, std::nullopt}, false},
        {{"grant_all_apps", uuid + " ", "c1", true, std::nullopt}, false},
        {{"grant_all_apps", uuid, "", true, std::nullopt}, false},
    };
    for (const auto& item : cases) {
        // The quotes make an empty client id visible in the trace.
        SCOPED_TRACE(item.operation.command + " " + item.operation.requestId + " '" + item.operation.clientId + "'");
        if (item.valid) {
            EXPECT_NO_THROW(item.operation.validate());
            continue;
        }
        try {
            item.operation.validate();
            // Reached only if validate returned, which for an invalid row is the failure.
            ADD_FAILURE() << "accepted";
        } catch (const HostFailure& error) {
            // Checks which HostFailure was thrown, which EXPECT_THROW could not do with the type
            // alone.
            EXPECT_EQ(error, HostFailure::invalidEvent);
        }
    }
}

} // namespace
} // namespace tessary
