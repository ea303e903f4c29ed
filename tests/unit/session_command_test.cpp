// Which client requests are session-state commands that the proxy answers itself.
#include <gtest/gtest.h>

#include "connection/proxy.hpp"
#include "internal/response.hpp"

namespace pellux::connection {
namespace {

using internal::Doc;
using internal::Message;
using internal::OpCode;

// An OP_QUERY on ns with d as its document, decoded from its wire bytes as a client's
// request would be.
Message Query(const std::string& ns, Doc d) {
    Message m;
    m.Header = {0, 9, 0, OpCode{OpCode::Query}};
    m.Op = internal::Query{0, ns, 0, -1};
    m.Docs.push_back(std::move(d));
    EXPECT_TRUE(m.resetHeadLen());
    auto bytes = m.toBytes();
    EXPECT_TRUE(bytes);
    auto parsed = internal::ParseMessage(std::make_shared<internal::Bytes>(*bytes));
    EXPECT_TRUE(parsed) << parsed.error().text;
    return *parsed;
}

Doc Cmd(std::string first, std::string second = "") {
    Doc d;
    d.Append(std::move(first), int32_t{1});
    if (!second.empty()) d.Append(std::move(second), int32_t{1});
    return d;
}

struct Case {
    const char* name;
    std::string ns;
    Doc doc;
    SessionCommand want;
};

TEST(SessionCommand, Table) {
    Doc wrapped;
    wrapped.Append("$query", Cmd("logout"));
    Doc wrappedFind;
    wrappedFind.Append("$query", Cmd("find", "logout"));
    // Members unwrap query as they unwrap $query.
    Doc plainWrapped;
    plainWrapped.Append("query", Cmd("logout"));
    Doc plainWrappedLogin;
    plainWrappedLogin.Append("query", Cmd("saslStart", "mechanism"));
    const Case cases[] = {
        {"logout", "admin.$cmd", Cmd("logout"), SessionCommand::Logout},
        {"any letter case", "test.$cmd", Cmd("LogOut"), SessionCommand::Logout},
        {"inside $query", "admin.$cmd", wrapped, SessionCommand::Logout},
        {"inside query", "admin.$cmd", plainWrapped, SessionCommand::Logout},
        {"a login inside query", "admin.$cmd", plainWrappedLogin, SessionCommand::Authenticate},
        {"saslStart", "admin.$cmd", Cmd("saslStart", "mechanism"), SessionCommand::Authenticate},
        {"saslContinue", "admin.$cmd", Cmd("saslContinue"), SessionCommand::Authenticate},
        {"authenticate", "db.$cmd", Cmd("authenticate"), SessionCommand::Authenticate},
        // A field of that name that does not name the command is user data.
        {"second key", "admin.$cmd", Cmd("find", "logout"), SessionCommand::None},
        {"second key in $query", "admin.$cmd", wrappedFind, SessionCommand::None},
        {"plain query on a collection", "test.people", Cmd("logout"), SessionCommand::None},
        {"other command", "admin.$cmd", Cmd("ping"), SessionCommand::None},
    };
    for (const auto& c : cases) EXPECT_EQ(sessionCommand(Query(c.ns, c.doc)), c.want) << c.name;
}

TEST(SessionCommand, OtherOpcodesAreNeverSessionCommands) {
    Message m;
    m.Header = {16, 3, 0, OpCode{OpCode::Insert}};
    EXPECT_EQ(sessionCommand(m), SessionCommand::None);
}

TEST(SessionCommand, RepliesAnswerTheRequest) {
    Message req = Query("admin.$cmd", Cmd("saslStart"));
    Message r = internal::BuildCommandReply(req, internal::ClientAuthRefusedDoc());
    auto bytes = r.toBytes();
    ASSERT_TRUE(bytes);
    auto back = internal::ParseMessage(std::make_shared<internal::Bytes>(*bytes));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->Header.ResponseTo, 9);
    EXPECT_EQ(back->Header.MessageLength, static_cast<int32_t>(bytes->size()));
    const auto& op = std::get<internal::Reply>(back->Op);
    EXPECT_EQ(op.ResponseFlags, 0);
    EXPECT_EQ(op.NumberReturned, 1);
    ASSERT_EQ(back->Docs.size(), 1u);
    const Doc& d = back->Docs[0];
    EXPECT_EQ(d.GetValue("code")->As<int32_t>(), 18);
    EXPECT_EQ(d.GetValue("ok")->As<double>(), 0.0);
    EXPECT_EQ(d.GetValue("errmsg")->As<std::string>(), internal::kClientAuthRefusedText);
    Message lo = internal::BuildCommandReply(req, internal::LogoutReplyDoc());
    EXPECT_EQ(lo.Docs[0].GetValue("ok")->As<double>(), 1.0);
}

}  // namespace
}  // namespace pellux::connection
