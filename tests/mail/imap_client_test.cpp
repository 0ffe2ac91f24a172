// The IMAP client against a real Dovecot: connection failures and their German texts, the commands
// of a fetch and of the filing, and folder names.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mail/imap_client.hpp"
#include "mail/mail_fixture.hpp"
#include "support/loopback.hpp"

namespace ordvena::mail {
namespace {

using test::dovecot;

ImapEndpoint plain_endpoint(const std::string& host = "127.0.0.1") {
  return ImapEndpoint{host, dovecot().imap_port(), false, 5, ""};
}

// Without the test CA the path stays empty, and the server's self-made certificate has no known
// issuer.
ImapEndpoint tls_endpoint(const std::string& host, bool with_test_ca) {
  return ImapEndpoint{host, dovecot().imaps_port(), true, 5, with_test_ca ? dovecot().ca_file().string() : ""};
}

// The German text of whatever connecting and logging in raised; "" on success.
std::string connect_error(const ImapEndpoint& ep, const std::string& user, const std::string& password) {
  // The session is created inside the try block so that failures while connecting are classified
  // along with those of the login. On success it is simply dropped, without a logout.
  try {
    ImapSession s(ep);
    s.login(user, password);
    return "";
  } catch (const std::exception& e) {
    return classify_imap_error(e);
  }
}

// Each row differs from a working connection in one respect, and an empty expected text means that
// the login went through.
TEST(ImapConnect, FailuresBecomeTheirFixedTexts) {
  auto user = dovecot().add_user();
  auto pw = test::DovecotServer::password_for(user);
  const int closed_port = ordvena::test::free_port();  // nobody listens there

  struct Case {
    const char* what;
    ImapEndpoint ep;
    std::string password;
    std::string expected;
  };
  const Case cases[] = {
      {"plain login", plain_endpoint(), pw, ""},
      {"TLS with the trusted CA", tls_endpoint("localhost", true), pw, ""},
      {"TLS by IP address in the certificate", tls_endpoint("127.0.0.1", true), pw, ""},
      {"wrong password", plain_endpoint(), "falsch", LOGIN_FAILED_MESSAGE},
      {"unknown CA (self-made certificate)", tls_endpoint("localhost", false), pw, CERTIFICATE_MESSAGE},
      {"name not in the certificate", tls_endpoint("127.0.0.2", true), pw, CERTIFICATE_MESSAGE},
      {"TLS spoken to the plain port", ImapEndpoint{"127.0.0.1", dovecot().imap_port(), true, 5, ""}, pw, TLS_MESSAGE},
      {"nothing listening", ImapEndpoint{"127.0.0.1", closed_port, false, 5, ""}, pw, REFUSED_MESSAGE},
      {"unknown host", ImapEndpoint{"gibt-es-nicht.invalid", 993, true, 5, ""}, pw, HOST_NOT_FOUND_MESSAGE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_error(c.ep, user, c.password), c.expected) << c.what;
  }
}

TEST(ImapConnect, SilentServerEndsWithTheTimeoutText) {
  // A listener that never accepts: the connect succeeds (backlog), the greeting never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one; getsockname reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // A timeout of 1 instead of the usual 5 keeps the test short. The credentials are placeholders,
  // as the client is still waiting for the greeting when time runs out.
  EXPECT_EQ(connect_error(ImapEndpoint{"127.0.0.1", ntohs(addr.sin_port), false, 1, ""}, "x", "y"), TIMEOUT_MESSAGE);
  ::close(fd);
}

// A MailFixedError keeps its own text. For an ImapError the kind selects the text and the detail,
// such as "eof", is not shown. Other exceptions get the general text.
TEST(ImapConnect, ClassifiesOtherErrors) {
  EXPECT_EQ(classify_imap_error(MailFixedError("Postfach-Ordner „X“ nicht gefunden.")),
            "Postfach-Ordner „X“ nicht gefunden.");
  EXPECT_EQ(classify_imap_error(ImapError(ImapErrorKind::Aborted, "eof")), ABORTED_MESSAGE);
  EXPECT_EQ(classify_imap_error(ImapError(ImapErrorKind::Rejected, "NO")), REJECTED_MESSAGE);
  EXPECT_EQ(classify_imap_error(ImapError(ImapErrorKind::Network, "EHOSTUNREACH")), UNREACHABLE_MESSAGE);
  EXPECT_EQ(classify_imap_error(std::runtime_error("boom")), UNEXPECTED_MESSAGE);
}

TEST(ImapCommands, ReadOnlyFetchLeavesMailsUnread) {
  auto user = dovecot().add_user();
  dovecot().add_mail(user, test::text_mail("a@x", "Erste", "eins"));
  dovecot().add_mail(user, test::text_mail("b@x", "Gelesen", "zwei"), "", true);
  dovecot().add_mail(user, test::text_mail("c@x", "Dritte", std::string(5000, 'x')));

  ImapSession s(plain_endpoint());
  s.login(user, test::DovecotServer::password_for(user));
  // EXAMINE opens the folder read-only, so fetching a whole message does not mark it as read.
  ASSERT_TRUE(s.examine("INBOX"));
  ASSERT_TRUE(s.uidvalidity().has_value());
  auto unseen = s.search_unseen();
  ASSERT_TRUE(unseen.has_value());
  // Of three mails one was added as read, so index 0 is "Erste" and index 1 is "Dritte".
  ASSERT_EQ(unseen->size(), 2u);
  auto sizes = s.fetch_sizes(*unseen);
  ASSERT_EQ(sizes.size(), 2u);
  // Built again from the same arguments, this gives the expected bytes for both the size and the
  // content check.
  auto third = test::text_mail("c@x", "Dritte", std::string(5000, 'x'));
  for (const auto& fs : sizes) {
    // Sizes are matched by UID, so the order of the server's answers does not matter.
    if (fs.uid == (*unseen)[1]) EXPECT_EQ(fs.size, third.size());
  }
  auto body = s.fetch_message((*unseen)[1]);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, third);
  auto header = s.fetch_header((*unseen)[1]);
  ASSERT_TRUE(header.has_value());
  EXPECT_NE(header->find("Subject: Dritte"), std::string::npos);
  // The body consists of x characters; finding a run of them here would mean that more than the
  // header was fetched.
  EXPECT_EQ(header->find("xxxx"), std::string::npos);
  // An unknown UID and a missing folder are answered with an empty value and false, not with an
  // exception, and the session can still log out afterwards.
  EXPECT_FALSE(s.fetch_message(9999).has_value());
  EXPECT_FALSE(s.examine("GibtEsNicht"));
  s.logout();

  for (const auto& m : dovecot().mails(user)) {
    // Read straight from the mailbox after the logout: the one mail that was read before is still
    // the only one.
    EXPECT_EQ(m.seen, m.content.find("Gelesen") != std::string::npos);
  }
}

TEST(MailboxNames, ModifiedUtf7AndDelimiter) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In modified UTF-7 an ampersand opens an encoded section and a hyphen closes it, so a literal
  // ampersand becomes "&-". The section holds UTF-16 in base64 with a comma in place of the slash:
  // ü is 00FC, which gives "APw". Quotes and backslashes pass through, as quoting is not part of
  // this step.
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"Rechnungen & Belege", "Rechnungen &- Belege"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Ärger Öl Übel ß", "&AMQ-rger &ANY-l &ANw-bel &AN8-"},
      {"a\"b\\c", "a\"b\\c"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_mailbox_name(c.in), c.out) << c.in;
  EXPECT_EQ(apply_hierarchy_delimiter("Ordvena/Verarbeitet", '.'), "Ordvena.Verarbeitet");
  EXPECT_EQ(apply_hierarchy_delimiter("Ordvena/Verarbeitet", '/'), "Ordvena/Verarbeitet");
  // With no known delimiter the name stays as configured.
  EXPECT_EQ(apply_hierarchy_delimiter("Ordvena/Verarbeitet", std::nullopt), "Ordvena/Verarbeitet");
}

// Four unread mails take four routes: m0 is moved, m1 is copied, flagged and expunged, m2 is
// marked as read and m3 is left alone.
TEST(ImapCommands, FolderHandlingAndMoveCopyStore) {
  auto user = dovecot().add_user();
  for (int i = 0; i < 4; ++i) dovecot().add_mail(user, test::text_mail("m" + std::to_string(i) + "@x", "M", "t"));

  ImapSession s(plain_endpoint());
  s.login(user, test::DovecotServer::password_for(user));
  // Asked after the login, because servers may announce more extensions once the user is known.
  s.capabilities();
  EXPECT_TRUE(s.has_capability("MOVE"));
  EXPECT_TRUE(s.has_capability("UIDPLUS"));
  auto delim = s.hierarchy_delimiter();
  ASSERT_EQ(delim, std::optional<char>('.'));
  auto target = encode_mailbox_name(apply_hierarchy_delimiter("Ordvena/Geprüft", delim));
  EXPECT_EQ(target, "Ordvena.Gepr&APw-ft");
  EXPECT_FALSE(s.folder_exists(target));
  ASSERT_TRUE(s.create_folder(target));
  EXPECT_TRUE(s.folder_exists(target));
  // Many mail programs list subscribed folders only, so a new folder could otherwise stay hidden
  // from the user.
  EXPECT_TRUE(s.subscribe(target));

  // SELECT rather than EXAMINE: moving, flagging and expunging need a writable folder.
  ASSERT_TRUE(s.select("INBOX"));
  auto uids = *s.search_unseen();
  ASSERT_EQ(uids.size(), 4u);
  ASSERT_TRUE(s.uid_move({uids[0]}, target));
  ASSERT_TRUE(s.uid_copy({uids[1]}, target));
  // With true the mail is also flagged as deleted, which UID EXPUNGE requires before it removes
  // m1; with false m2 is just marked as read.
  ASSERT_TRUE(s.uid_store_flags({uids[1]}, true));
  ASSERT_TRUE(s.uid_store_flags({uids[2]}, false));
  ASSERT_TRUE(s.uid_expunge({uids[1]}));
  s.logout();

  // Two mails arrived: m0 by the move and m1 by the copy, which outlives the expunged original.
  EXPECT_EQ(dovecot().mails(user, "Ordvena.Gepr&APw-ft").size(), 2u);
  auto inbox = dovecot().mails(user);
  ASSERT_EQ(inbox.size(), 2u);  // m2 (read) and m3 (untouched)
  EXPECT_TRUE(inbox[0].seen);
  EXPECT_FALSE(inbox[0].deleted);
  EXPECT_FALSE(inbox[1].seen);
}

}  // namespace
}  // namespace ordvena::mail
