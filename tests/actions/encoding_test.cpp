/*
 * Pins down the JSON text form of actions and operations in both directions. Sample values are
 * encoded, decoded and encoded again, and exact strings fix the field order and the treatment of
 * the optional gateway. Further tables list the alternative spellings the decoder accepts and the
 * payloads it refuses, matching refusals by a fragment of the error text. Decoding judges only the
 * shape and types of a payload, so samples may hold values that the connection form would turn
 * down.
 */
#include "actions/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace remote {
namespace {

const Uuid id_a = *Uuid::parse("6f1c2a4e-9d3b-4c47-8a5e-2b7f0c9d1e34");
// The same id as text, in the lower-case hyphenated form the encoder writes, so that expected JSON
// can be put together by concatenation.
const std::string id_text = "6f1c2a4e-9d3b-4c47-8a5e-2b7f0c9d1e34";
const Uuid id_b = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const std::string id_b_text = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Samples picked for their edges: ports 0 and 65535, empty strings, and a name with non-ASCII
// letters, quotes, a backslash and a newline that need escaping. Vnc with PublicKey is here on
// purpose, because encoding does not check whether a combination makes sense. Only the fourth
// upsert carries a gateway.
std::vector<RemoteAction> every_action() {
    return {
        action::UpsertConnection{id_a, "Build box", "10.0.0.5", 2222, "ci", ConnectionKind::Vnc,
                                 AuthMethod::PublicKey, "Lab"},
        action::UpsertConnection{id_a, "", "", 0, "", ConnectionKind::Mavo,
                                 AuthMethod::DeviceIdentity, ""},
        action::UpsertConnection{id_a, "Ünïcødé \"quoted\" \\ name\n", "h", 65535, "u",
                                 ConnectionKind::Rdp, AuthMethod::Password, "g"},
        action::UpsertConnection{id_a, "Desk", "localhost", 5901, "", ConnectionKind::Vnc,
                                 AuthMethod::Password, "", id_b},
        action::RenameConnection{id_a, "New name"},
        action::SetFavorite{id_a, true},
        action::SetFavorite{id_a, false},
        action::DeleteConnection{id_a},
    };
}

// Covers operations without fields, with a nested key identity and with plain values. SendText
// appears both empty and with a carriage return, which has to survive JSON escaping, and
// ReadScreen takes both ends of the 16-bit range.
std::vector<RemoteOperation> every_operation() {
    return {
        operation::ShowConnections{},
        operation::NewConnectionForm{},
        operation::EditConnection{id_a},
        operation::Connect{id_a},
        operation::Disconnect{id_a},
        operation::SendText{id_a, ""},
        operation::SendText{id_a, "ls -la\r"},
        operation::TrustSshHostKey{id_a, {"ssh-ed25519", "SHA256:abc+/def"}},
        operation::ForgetSshHostKey{id_a},
        operation::ReadScreen{id_a, 0},
        operation::ReadScreen{id_a, 65535},
    };
}

TEST(ActionEncoding, EveryActionAndOperationRoundTrips) {
    for (const RemoteAction& action : every_action()) {
        const std::string text = encode_action(action);
        const auto back = decode_action(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, action) << text;
        // Encoding the decoded value must give the identical text, so the written form is stable
        // as well as readable.
        EXPECT_EQ(encode_action(*back), text);
    }
    for (const RemoteOperation& operation : every_operation()) {
        const std::string text = encode_operation(operation);
        const auto back = decode_operation(remote_operation_kind, text);
        // The overload that takes a kind returns an optional around the decode result: the outer
        // test says the kind was an operation's, the inner one that the payload decoded. Hence the
        // double dereference below.
        ASSERT_TRUE(back && *back) << text;
        EXPECT_EQ(**back, operation) << text;
    }
}

TEST(ActionEncoding, WritesTheExternallyTaggedCompactFormInDeclaredOrder) {
    // The raw strings are cut wherever the id is spliced in, so a piece such as R"(","name":...
    // starts with the quote that closes the id.
    EXPECT_EQ(
        encode_action(action::UpsertConnection{id_a, "Box", "h.test", 22, "me", ConnectionKind::Vnc,
                                               AuthMethod::Password, "Lab"}),
        R"({"UpsertConnection":{"id":")" + id_text +
            R"(","name":"Box","host":"h.test","port":22,"user":"me","kind":"Vnc",)"
            R"("auth":"Password","group":"Lab"}})");
    EXPECT_EQ(encode_action(action::SetFavorite{id_a, true}),
              R"({"SetFavorite":{"id":")" + id_text + R"(","favorite":true}})");
    // A variant without fields is written as a bare JSON string, quotes included, and not as an
    // object.
    EXPECT_EQ(encode_operation(operation::ShowConnections{}), R"("ShowConnections")");
    EXPECT_EQ(encode_operation(operation::TrustSshHostKey{id_a, {"ssh-ed25519", "SHA256:x"}}),
              R"({"TrustSshHostKey":{"connection_id":")" + id_text +
                  R"(","observed":{"algorithm":"ssh-ed25519","fingerprint":"SHA256:x"}}})");
    // The name depends only on which alternative is held, so default-constructed values are
    // enough.
    EXPECT_EQ(variant_name(RemoteAction(action::SetFavorite{})), "SetFavorite");
    EXPECT_EQ(variant_name(RemoteOperation(operation::SendText{})), "SendText");
}

// The gateway is written only when there is one, so that a profile without keeps the form
// older readers know; absent or null reads as none, and the array form may leave it out.
TEST(ActionEncoding, TheGatewayIsAnOptionalLastField) {
    const action::UpsertConnection through{
        id_a, "Desk", "localhost", 5901, "", ConnectionKind::Vnc, AuthMethod::Password, "", id_b};
    EXPECT_EQ(encode_action(through),
              R"({"UpsertConnection":{"id":")" + id_text +
                  R"(","name":"Desk","host":"localhost","port":5901,"user":"","kind":"Vnc",)"
                  R"("auth":"Password","group":"","gateway":")" +
                  id_b_text + R"("}})");
    action::UpsertConnection direct = through;
    direct.gateway.reset();
    // Searches for the key itself: an empty gateway must leave no trace, not even a null.
    EXPECT_EQ(encode_action(direct).find("gateway"), std::string::npos);

    // The eight required fields without the surrounding braces, so that a case can put the gateway
    // before or after them.
    const std::string fields = R"("id":")" + id_text +
                               R"(","name":"Desk","host":"localhost","port":5901,"user":"",)"
                               R"("kind":"Vnc","auth":"Password","group":"")";
    // The same eight values as an array left open, so that a case can close it at once or append a
    // ninth element first.
    const std::string array =
        R"([")" + id_text + R"(","Desk","localhost",5901,"","Vnc","Password","")";
    struct Case {
        std::string payload;
        std::optional<Uuid> gateway;
    };
    // In order: key absent, key null, key last, key first, array of eight, array of nine. The
    // fourth case shows that being last is a rule for writing and not for reading.
    const Case cases[] = {
        {R"({"UpsertConnection":{)" + fields + "}}", std::nullopt},
        {R"({"UpsertConnection":{)" + fields + R"(,"gateway":null}})", std::nullopt},
        {R"({"UpsertConnection":{)" + fields + R"(,"gateway":")" + id_b_text + R"("}})", id_b},
        {R"({"UpsertConnection":{"gateway":")" + id_b_text + R"(",)" + fields + "}}", id_b},
        {R"({"UpsertConnection":)" + array + "]}", std::nullopt},
        {R"({"UpsertConnection":)" + array + R"(,")" + id_b_text + R"("]})", id_b},
    };
    for (const Case& c : cases) {
        const auto decoded = decode_action(c.payload);
        ASSERT_TRUE(decoded) << c.payload << ": " << decoded.error();
        EXPECT_EQ(std::get<action::UpsertConnection>(*decoded).gateway, c.gateway) << c.payload;
    }

    // A gateway that is present must be a valid UUID string, so a word or a number is refused and
    // not read as none. The third payload has ten elements, one beyond the optional ninth, and the
    // fourth has one. Both errors speak of 8 elements, the required count.
    const std::pair<std::string, std::string_view> refused[] = {
        {R"({"UpsertConnection":{)" + fields + R"(,"gateway":"jump-host"}})",
         "UUID parsing failed: "},
        {R"({"UpsertConnection":{)" + fields + R"(,"gateway":7}})", "a formatted UUID string"},
        {R"({"UpsertConnection":)" + array + R"(,")" + id_b_text + R"(",1]})",
         "struct variant RemoteAction::UpsertConnection with 8 elements"},
        {R"({"UpsertConnection":[")" + id_text + R"("]})",
         "struct variant RemoteAction::UpsertConnection with 8 elements"},
    };
    for (const auto& [payload, expected] : refused) {
        const auto decoded = decode_action(payload);
        ASSERT_FALSE(decoded) << payload;
        EXPECT_NE(decoded.error().find(expected), std::string::npos) << decoded.error();
    }
}

TEST(ActionEncoding, EncodingNeverThrowsOnTextThatIsNotUtf8) {
    // The byte 0xFF cannot occur in UTF-8. It comes out as EF BF BD, the encoding of U+FFFD, with
    // the text around it kept. The space after each escape matters, because a following "b" would
    // be read as another hex digit.
    const std::string text = encode_action(action::RenameConnection{id_a, "bad \xff byte"});
    EXPECT_NE(text.find("bad \xEF\xBF\xBD byte"), std::string::npos) << text;
}

TEST(ActionDecoding, AcceptsTheOtherSpellingsOfTheSameValue) {
    struct Case {
        std::string json;
        RemoteAction expected;
    };
    // Differences that must not change the result: fields in another order, an array in place of
    // an object, a UUID in braces and capitals, an unknown field with nested content, and white
    // space around tokens. The last case gives eight array elements and so has no gateway.
    const std::vector<Case> cases = {
        {R"({"SetFavorite":{"favorite":true,"id":")" + id_text + R"("}})",
         action::SetFavorite{id_a, true}},
        {R"({"SetFavorite":[")" + id_text + R"(",false]})", action::SetFavorite{id_a, false}},
        {R"({"RenameConnection":{"id":"{6F1C2A4E-9D3B-4C47-8A5E-2B7F0C9D1E34}","name":"x",)"
         R"("extra":{"deep":[1,2,3]}}})",
         action::RenameConnection{id_a, "x"}},
        {" \n{ \"DeleteConnection\" : { \"id\" : \"" + id_text + "\" } }\n",
         action::DeleteConnection{id_a}},
        {R"({"UpsertConnection":[")" + id_text +
             R"(","n","h",65535,"u","Mavo","DeviceIdentity","g"]})",
         action::UpsertConnection{id_a, "n", "h", 65535, "u", ConnectionKind::Mavo,
                                  AuthMethod::DeviceIdentity, "g"}},
    };
    for (const Case& item : cases) {
        const auto decoded = decode_action(item.json);
        ASSERT_TRUE(decoded) << item.json << ": " << decoded.error();
        EXPECT_EQ(*decoded, item.expected) << item.json;
    }
    const auto unit = decode_operation(remote_operation_kind, R"("ShowConnections")");
    ASSERT_TRUE(unit && *unit);
    EXPECT_EQ(**unit, RemoteOperation(operation::ShowConnections{}));
    // The overload without a kind returns the decode result directly, so one dereference is
    // enough. A variant without fields may also be written as an object whose value is null.
    const auto unit_in_map = decode_operation(R"({"NewConnectionForm":null})");
    ASSERT_TRUE(unit_in_map);
    EXPECT_EQ(*unit_in_map, RemoteOperation(operation::NewConnectionForm{}));
    // The array form works at both levels here, for the variant's fields and for the key identity
    // inside them.
    const auto trust =
        decode_operation(R"({"TrustSshHostKey":[")" + id_text + R"(",["ssh-rsa","SHA256:y"]]})");
    ASSERT_TRUE(trust) << trust.error();
    EXPECT_EQ(*trust, RemoteOperation(operation::TrustSshHostKey{id_a, {"ssh-rsa", "SHA256:y"}}));
}

TEST(ActionDecoding, RefusesMalformedPayloadsWithTheExpectation) {
    // The head stops after the id and the tail starts at the user, so a case supplies just the
    // name, host and port between them. The cases about kind and auth write out the rest
    // themselves, since the tail already holds valid values for both.
    const std::string upsert_head = R"({"UpsertConnection":{"id":")" + id_text + R"(",)";
    const std::string upsert_tail = R"("user":"u","kind":"Ssh","auth":"Password","group":""}})";
    struct Case {
        std::string json;
        std::string expected;  // contained in the error text
    };
    // Numbers are not coerced: 70000 exceeds the u16 limit of 65535, 22.9 is not cut to 22, and
    // neither true nor "22" passes for a port. Variant names are case-sensitive. An object must
    // hold exactly one variant, so both {} and one with two keys fail. A repeated field is an
    // error although an unknown one is ignored. The 200 open brackets are never closed, yet the
    // error is about nesting depth and not syntax.
    const std::vector<Case> cases = {
        {upsert_head + R"("name":"n","host":"h","port":70000,)" + upsert_tail,
         "invalid value: integer `70000`, expected u16"},
        {upsert_head + R"("name":"n","host":"h","port":-1,)" + upsert_tail, "expected u16"},
        {upsert_head + R"("name":"n","host":"h","port":22.9,)" + upsert_tail,
         "invalid type: floating point `22.9`, expected u16"},
        {upsert_head + R"("name":"n","host":"h","port":true,)" + upsert_tail,
         "invalid type: boolean `true`, expected u16"},
        {upsert_head + R"("name":"n","host":"h","port":"22",)" + upsert_tail, "expected u16"},
        {upsert_head + R"("name":"n","host":"h","port":22,"user":"u","kind":"ssh",)"
                       R"("auth":"Password","group":""}})",
         "unknown variant `ssh`, expected one of `Ssh`, `Vnc`, `Rdp`, `Mavo`"},
        {upsert_head + R"("name":"n","host":"h","port":22,"user":"u","kind":"Ssh",)"
                       R"("auth":"password","group":""}})",
         "unknown variant `password`, expected one of `Password`, `PublicKey`, `DeviceIdentity`"},
        {upsert_head + R"("name":"n","port":22,)" + upsert_tail, "missing field `host`"},
        {upsert_head + R"("name":7,"host":"h","port":22,)" + upsert_tail,
         "invalid type: integer `7`, expected a string"},
        {R"({"DeleteConnection":{"id":"router"}})", "UUID parsing failed: "},
        {R"({"DeleteConnection":{"id":42}})", "a formatted UUID string"},
        {R"({"SetFavorite":{"id":")" + id_text + R"(","favorite":"yes"}})", "expected a boolean"},
        {R"({"Explode":{}})",
         "unknown variant `Explode`, expected one of `UpsertConnection`, `RenameConnection`, "
         "`SetFavorite`, `DeleteConnection`"},
        {R"("SetFavorite")", "expected struct variant RemoteAction::SetFavorite"},
        {"17", "variant identifier"},
        {"[]", "variant identifier"},
        {R"({"SetFavorite":{},"DeleteConnection":{}})", "variant identifier"},
        {R"({})", "variant identifier"},
        {R"({"UpsertConnection":[")" + id_text + R"("]})",
         "struct variant RemoteAction::UpsertConnection with 8 elements"},
        {R"({"RenameConnection":[]})",
         "struct variant RemoteAction::RenameConnection with 2 elements"},
        {R"({"SetFavorite":[")" + id_text + R"("]})",
         "struct variant RemoteAction::SetFavorite with 2 elements"},
        {R"({"DeleteConnection":[]})",
         "struct variant RemoteAction::DeleteConnection with 1 element"},
        {R"({"DeleteConnection":"x"})",
         "invalid type: string \"x\", expected struct variant RemoteAction::DeleteConnection"},
        {R"({"SetFavorite":{"id":")" + id_text + R"(","id":")" + id_text + R"(","favorite":true}})",
         "field identifier"},
        {"{\"RenameConnection\":{\"id\":\"" + id_text + "\",\"name\":\"\xff\"}}", "UTF-8"},
        {R"({"DeleteConnection":{"id":")" + id_text + R"("}} trailing)", "syntax error"},
        {"", "syntax error"},
        {std::string(200, '['), "nesting deeper than"},
    };
    for (const Case& item : cases) {
        const auto decoded = decode_action(item.json);
        ASSERT_FALSE(decoded) << item.json;
        // Looks for a fragment only, so the wording around it may change without breaking the
        // table.
        EXPECT_NE(decoded.error().find(item.expected), std::string::npos)
            << item.json << "\n  gave: " << decoded.error();
    }
}

TEST(ActionDecoding, QuotesUntrustedTextShortAndPrintable) {
    // An escape character that could drive a terminal, followed by 100000 letters, to show that
    // neither the control byte nor the length reaches the message.
    const std::string name = "\x1b[31m" + std::string(100000, 'x');
    // Puts the text in three places: as a variant name, in a string that is never closed, and as
    // an id.
    for (const std::string& json : {R"({")" + name + R"(":{}})", "\"" + name,
                                    R"({"DeleteConnection":{"id":")" + name + R"("}})"}) {
        const auto decoded = decode_action(json);
        ASSERT_FALSE(decoded);
        // The input is over 100000 bytes, so staying below 500 means that quoted text is
        // shortened.
        EXPECT_LT(decoded.error().size(), 500u);
        EXPECT_EQ(decoded.error().find('\x1b'), std::string::npos) << decoded.error();
    }
}

TEST(OperationDecoding, NamesEachStructVariantAndLeavesOtherKindsAlone) {
    // The payload is a valid operation, but the kind belongs to actions. The result is an empty
    // optional and not an error, which lets a caller tell "not mine" from "malformed".
    EXPECT_FALSE(decode_operation("remote.action", R"("ShowConnections")").has_value());
    struct Case {
        std::string json;
        std::string expected;
    };
    // The error names the variant and the number of elements it needs, with "element" in the
    // singular for one. For a key identity that is too short, the inner struct is named instead of
    // the variant around it. ShowConnections refuses an empty object, although null is accepted
    // for a variant without fields.
    const std::vector<Case> cases = {
        {R"({"EditConnection":[]})",
         "struct variant RemoteOperation::EditConnection with 1 element"},
        {R"({"Connect":[]})", "struct variant RemoteOperation::Connect with 1 element"},
        {R"({"Disconnect":[]})", "struct variant RemoteOperation::Disconnect with 1 element"},
        {R"({"SendText":[")" + id_text + R"("]})",
         "struct variant RemoteOperation::SendText with 2 elements"},
        {R"({"TrustSshHostKey":[]})",
         "struct variant RemoteOperation::TrustSshHostKey with 2 elements"},
        {R"({"ForgetSshHostKey":[]})",
         "struct variant RemoteOperation::ForgetSshHostKey with 1 element"},
        {R"({"TrustSshHostKey":[")" + id_text + R"(",["ssh-ed25519"]]})",
         "struct HostKeyIdentity with 2 elements"},
        {R"({"TrustSshHostKey":{"connection_id":")" + id_text + R"(","observed":"k"}})",
         "expected struct HostKeyIdentity"},
        {R"({"ShowConnections":{}})", "expected unit variant RemoteOperation::ShowConnections"},
        {R"("Reboot")", "unknown variant `Reboot`, expected one of `ShowConnections`"},
    };
    for (const Case& item : cases) {
        const auto decoded = decode_operation(remote_operation_kind, item.json);
        // Present even though the payload is bad: the kind matched, so the failure is reported
        // inside the optional.
        ASSERT_TRUE(decoded.has_value());
        ASSERT_FALSE(*decoded) << item.json;
        EXPECT_NE(decoded->error().find(item.expected), std::string::npos)
            << item.json << "\n  gave: " << decoded->error();
    }
}

}  // namespace
}  // namespace remote
