// Whole fetch runs against Dovecot: jobs from attachments and long bodies, failed mails with their
// reasons, filing into the processed folder without touching anything else, duplicates, oversized
// mails, the byte budget, UIDVALIDITY and the connection test.
#include <cmath>
#include <filesystem>
#include <functional>

#include "mail/fetch_fixture.hpp"
#include "mail/imap_client.hpp"
#include "mail/mime.hpp"
#include "support/text_pdf.hpp"

namespace ordvena::mail::test {
namespace {

namespace fs = std::filesystem;
using ordvena::test::mail_with_attachment;
using ordvena::test::text_mail;

// Two unread mails with a PDF and one mail already read: the run must count 2, store both jobs and
// move just those two.
TEST_F(FetchTest, PdfMailsBecomeJobsAndAreFiledOnlyAfterTheirRecords) {
  const std::string pdf = ordvena::test::text_pdf({{"Rechnung 4711"}});
  dovecot().add_mail(user, mail_with_attachment("r1@x", "Rechnung 1", "rechnung1.pdf", "application/pdf", pdf));
  dovecot().add_mail(user, mail_with_attachment("r2@x", "Rechnung 2", "rechnung2.pdf", "application/pdf", pdf));
  // The last argument marks the mail as read, which keeps it out of the search for unseen mails.
  dovecot().add_mail(user, text_mail("gelesen@x", "Schon gelesen", "alt"), "", true);
  auto id = add_account();

  auto r = fetch(id);
  EXPECT_FALSE(r.error.has_value()) << r.error.value_or("");
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.relevant, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.remaining, 0);

  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_jobs WHERE status = 'PENDING' AND source = 'EMAIL' "
                  "AND file_type = 'pdf' AND email_account_id = " + std::to_string(id)),
            2);
  // The stored file must equal the attachment byte for byte, so this also covers the way through
  // base64 in the mail and back.
  for (const auto& path : {"rechnung1.pdf", "rechnung2.pdf"}) {
    auto stored = scalar(std::string("SELECT file_path FROM processing_jobs WHERE original_filename = '") + path + "'");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(ordvena::test::read_file(stored), pdf);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM processed_emails WHERE status = 'RELEVANT' AND processing_job_id IS NOT NULL"), 2);
  // scalar() gives "" for NULL too, so this accepts either form of "no error".
  EXPECT_EQ(scalar("SELECT last_error FROM email_accounts"), "");
  EXPECT_FALSE(scalar("SELECT last_checked_at FROM email_accounts").empty());

  // Filed: moved into the created folder, still unread there; the read mail stays where it was.
  auto inbox = dovecot().mails(user);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_NE(inbox[0].content.find("Schon gelesen"), std::string::npos);
  // The account says "Ordvena/Verarbeitet", but this server separates folder levels with a dot, so
  // the folder is found under its server name.
  auto filed = dovecot().mails(user, "Ordvena.Verarbeitet");
  ASSERT_EQ(filed.size(), 2u);
  for (const auto& m : filed) EXPECT_FALSE(m.seen);

  // The model was asked with the attachment names.
  auto chats = fake.requests("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_NE(chats[0].body.find("rechnung1.pdf"), std::string::npos);

  // A second run finds nothing new.
  auto again = fetch(id);
  // The two filed mails have left the inbox and the remaining one is read, so the search comes
  // back empty.
  EXPECT_EQ(again.total, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_jobs"), 2);
}

// Five mails, five separate outcomes within one run: 1 relevant + 1 irrelevant + 3 failed = 5. A
// mail the model calls relevant but that yields no document counts as failed, not as relevant, and
// one bad mail must not stop the others.
TEST_F(FetchTest, EachMailEndsWithItsOwnOutcome) {
  // 300 characters are enough to make a document out of the body alone; the 24 of the short body
  // are not.
  const std::string long_body(300, 'B');
  const std::string short_body = "Kurzer Text ohne Anhang.";
  dovecot().add_mail(user, text_mail("kurz@x", "Nur kurz", short_body));
  // The subject holds characters unfit for a file name. Colon, slash and question mark each turn
  // into an underscore while the blank stays, which gives "email_Vertrag_ Strom_Gas_.txt".
  dovecot().add_mail(user, text_mail("lang@x", "Vertrag: Strom/Gas?", long_body));
  dovecot().add_mail(user, mail_with_attachment("exe@x", "Programm", "setup.exe", "application/octet-stream", "MZ....",
                                                std::string(50, 'k')));
  // Name and content type claim a PDF but the bytes do not, so the rejection has to come from
  // looking at the content.
  dovecot().add_mail(user, mail_with_attachment("fake@x", "Falsches PDF", "kein.pdf", "application/pdf",
                                                "das ist kein PDF", "kurz"));
  dovecot().add_mail(user, text_mail("werbung@x", "Newsletter", long_body));
  // The verdict depends on the subject line in the prompt, not on the order of the requests, so
  // the test holds in whatever order the mails are classified.
  fake.set_handler("/api/chat", [](const ordvena::test::FakeRequest& req) {
    bool ad = req.body.find("Betreff: Newsletter") != std::string::npos;
    return ordvena::test::FakeReply::chat(relevance_answer(!ad, ad ? "Werbung" : "Beleg"));
  });
  auto id = add_account();

  auto r = fetch(id);
  EXPECT_EQ(r.total, 5);
  EXPECT_EQ(r.relevant, 1);
  EXPECT_EQ(r.irrelevant, 1);
  EXPECT_EQ(r.failed, 3);
  EXPECT_EQ(scalar("SELECT last_error FROM email_accounts"), "3 von 5 E-Mails fehlgeschlagen");

  const std::string prefix = "Als relevant erkannt, aber kein verwertbares Dokument — ";
  struct Expect {
    const char* message_id;
    const char* status;
    std::string reason_start;
  };
  const Expect expected[] = {
      {"<kurz@x>", "FAILED", prefix + "kein Anhang und zu wenig Text für ein eigenes Dokument"},
      {"<lang@x>", "RELEVANT", "Beleg"},
      {"<exe@x>", "FAILED", prefix + "setup.exe: "},
      {"<fake@x>", "FAILED", prefix + "kein.pdf: "},
      {"<werbung@x>", "IRRELEVANT", "Werbung"},
  };
  for (const auto& e : expected) {
    std::string where = std::string(" FROM processed_emails WHERE message_id = '") + e.message_id + "'";
    EXPECT_EQ(scalar("SELECT status" + where), e.status) << e.message_id;
    // rfind with position 0 is a prefix test. It pins the file name in the reason but leaves the
    // detail after "setup.exe: " open.
    EXPECT_EQ(scalar("SELECT relevance_reason" + where).rfind(e.reason_start, 0), 0u)
        << e.message_id << ": " << scalar("SELECT relevance_reason" + where);
  }
  // Exactly one notification per mail without a usable document.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE title = 'E-Mail ohne verwertbares Dokument'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE message LIKE '„Nur kurz“ von Stadtwerke%'"), 1);

  // The long body became a text document with its text preset; nothing is left of the rejected files.
  EXPECT_EQ(scalar("SELECT original_filename FROM processing_jobs"), "email_Vertrag_ Strom_Gas_.txt");
  EXPECT_EQ(scalar("SELECT file_type FROM processing_jobs"), "txt");
  EXPECT_EQ(scalar("SELECT ocr_text FROM processing_jobs"), long_body);
  EXPECT_EQ(scalar("SELECT ocr_confidence FROM processing_jobs"), "1.0");
  // One file remains, that of the text document; a leftover from setup.exe or kein.pdf would raise
  // the count.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(settings.UPLOAD_DIR)) ++files;
  EXPECT_EQ(files, 1u);
  // Every handled mail is filed, whatever its outcome.
  EXPECT_TRUE(dovecot().mails(user).empty());
  EXPECT_EQ(dovecot().mails(user, "Ordvena.Verarbeitet").size(), 5u);
}

// The user has flagged one read mail as deleted without expunging it. A plain EXPUNGE removes all
// mails with that flag in the folder, so filing the new mail must take out its own UID and nothing
// else.
TEST_F(FetchTest, MailsTheUserDeletedSurviveTheFiling) {
  dovecot().add_mail(user, text_mail("geloescht@x", "Vom Nutzer gelöscht", "x"), "", true, true);
  dovecot().add_mail(user, text_mail("neu@x", "Neu", std::string(200, 'n')));
  auto id = add_account();
  auto r = fetch(id);
  EXPECT_EQ(r.relevant, 1);
  auto inbox = dovecot().mails(user);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_TRUE(inbox[0].deleted);
  EXPECT_NE(inbox[0].content.find("geloescht@x"), std::string::npos);
}

// With neither MOVE nor UID EXPUNGE at hand, the original cannot be removed without also removing
// what the user had flagged. The mail therefore ends up twice: as a copy in the target folder and
// as a flagged original in the inbox.
TEST_F(FetchTest, WithoutMoveAndUidplusMailsAreCopiedAndFlaggedButNeverExpunged) {
  dovecot().add_mail(user, text_mail("geloescht@x", "Vom Nutzer gelöscht", "x"), "", true, true);
  dovecot().add_mail(user, text_mail("neu@x", "Neu", std::string(200, 'n')));
  AccountOptions o;
  // This address reaches the same mailboxes, but here the server is expected to offer neither
  // extension, unlike on the default host.
  o.host = "127.0.0.2";
  auto id = add_account(o);
  auto r = fetch(id);
  EXPECT_EQ(r.relevant, 1);
  EXPECT_EQ(dovecot().mails(user, "Ordvena.Verarbeitet").size(), 1u);
  auto inbox = dovecot().mails(user);
  ASSERT_EQ(inbox.size(), 2u);
  // Both mails carry both flags: the old one from its setup, the new one from the filing. The seen
  // flag matters as well, since it keeps the original out of the next search for unseen mails.
  for (const auto& m : inbox) {
    EXPECT_TRUE(m.seen);
    EXPECT_TRUE(m.deleted);
  }
}

// A UID identifies a mail only together with the folder's UIDVALIDITY. Once that value changes,
// the same number may belong to a different mail, so filing by old UIDs could move the wrong one.
// The two phases are called directly here in order to pass a wrong value between them.
TEST_F(FetchTest, ChangedUidvalidityFilesNothing) {
  dovecot().add_mail(user, text_mail("a@x", "A", "a"));
  auto id = add_account();
  auto account = *database->run([&](db::Session& s) { return load_account_snapshot(s, id); });
  auto pw = ordvena::test::DovecotServer::password_for(user);
  auto fetched = run_fetch_phase(account, pw, settings, "");
  ASSERT_EQ(fetched.mails.size(), 1u);
  ASSERT_TRUE(fetched.uidvalidity.has_value());
  // Being different is all that counts; adding 1 guarantees it.
  auto other = std::to_string(std::stoul(*fetched.uidvalidity) + 1);
  auto warning = run_filing_phase(account, pw, {fetched.mails[0].first}, other, settings, "");
  EXPECT_EQ(warning, std::optional<std::string>(UIDVALIDITY_CHANGED_MESSAGE));
  auto inbox = dovecot().mails(user);
  ASSERT_EQ(inbox.size(), 1u);
  // Still unread, and no target folder either: the comparison has to come before the first change
  // on the server, including the creation of the folder.
  EXPECT_FALSE(inbox[0].seen);
  EXPECT_FALSE(dovecot().folder_exists(user, "Ordvena.Verarbeitet"));
  // With the right value the mail is filed.
  EXPECT_EQ(run_filing_phase(account, pw, {fetched.mails[0].first}, fetched.uidvalidity, settings, ""), std::nullopt);
  EXPECT_TRUE(dovecot().mails(user).empty());
}

// A mail above the limit leaves a record and a notification but no job, and is moved away like the
// others so that the next run does not meet it again.
TEST_F(FetchTest, OversizedMailIsRecordedNotDownloadedAndFiled) {
  settings.MAX_UPLOAD_SIZE_MB = 1;  // largest mail 2 MiB
  const auto raw = mail_with_attachment("gross@x", "Riesig", "scan.pdf", "application/pdf",
                                        std::string(3 * 1024 * 1024, 'P'));
  dovecot().add_mail(user, raw);
  // Base64 turns 3 MiB of content into 4 MiB, and the line breaks bring it to about 4.1 MiB, so
  // the rounded figure in the message is 4. It is computed from the raw mail, headers included,
  // because that is the size the server reports.
  const auto mb = std::to_string(std::lround(static_cast<double>(raw.size()) / 1048576.0));
  auto id = add_account();
  auto r = fetch(id);
  EXPECT_EQ(r.total, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(scalar("SELECT relevance_reason FROM processed_emails WHERE message_id = '<gross@x>'"),
            "E-Mail zu groß (" + mb + " MB, Grenze 2 MB) — nicht importiert. Anhänge bitte manuell hochladen.");
  EXPECT_EQ(scalar("SELECT message FROM notifications WHERE title = 'E-Mail zu groß'").rfind("„Riesig“ von Versicherung", 0),
            0u);
  // No question to the model: the size decides before any classification.
  EXPECT_TRUE(fake.requests("/api/chat").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_jobs"), 0);
  EXPECT_EQ(dovecot().mails(user, "Ordvena.Verarbeitet").size(), 1u);
}

// Each mail is slightly over 1.5 MiB and so below the 2 MiB limit for a single mail. Two make
// about 3 MiB and fit the budget of 4 MiB; a third would make about 4.5 MiB, so it stays on the
// server and is counted as remaining.
TEST_F(FetchTest, ByteBudgetDefersTheRestOfTheBatch) {
  settings.MAX_UPLOAD_SIZE_MB = 1;  // largest mail 2 MiB, budget 4 MiB
  for (int i = 0; i < 3; ++i) {
    dovecot().add_mail(user, text_mail("b" + std::to_string(i) + "@x", "B", std::string(1536 * 1024, 'b')));
  }
  auto id = add_account();
  auto account = *database->run([&](db::Session& s) { return load_account_snapshot(s, id); });
  auto fetched = run_fetch_phase(account, ordvena::test::DovecotServer::password_for(user), settings, "");
  EXPECT_EQ(fetched.mails.size(), 2u);
  EXPECT_EQ(fetched.remaining, 1);
  EXPECT_TRUE(fetched.oversized.empty());
  ASSERT_EQ(fetched.mails.size(), 2u);
  // The mails come in ascending UID order, so the earlier arrivals are taken first and the latest
  // one waits.
  EXPECT_LT(fetched.mails[0].first, fetched.mails[1].first);
}

// Without a Message-ID, duplicates are recognised by an identifier derived from the raw bytes. The
// same bytes give the same identifier, so the second delivery matches the stored record.
TEST_F(FetchTest, RedeliveredMailWithoutIdIsASkippedDuplicateAndStillFiled) {
  const std::string raw = text_mail("", "Ohne Kennung", std::string(150, 'o'));
  dovecot().add_mail(user, raw);
  auto id = add_account();
  EXPECT_EQ(fetch(id).relevant, 1);
  EXPECT_EQ(scalar("SELECT message_id FROM processed_emails"), substitute_message_id(raw));
  // The same bytes again (a run that stopped before filing leaves the same situation).
  dovecot().add_mail(user, raw);
  auto second = fetch(id);
  EXPECT_EQ(second.total, 1);
  // The duplicate counts in total and in skipped, but adds no job.
  EXPECT_EQ(second.skipped, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_jobs"), 1);
  // A skipped mail has to leave the inbox too, or it would turn up again in later runs.
  EXPECT_TRUE(dovecot().mails(user).empty());
  // One request for two deliveries: the duplicate is detected before the model is asked.
  EXPECT_EQ(fake.requests("/api/chat").size(), 1u);
}

// Failures that end a run before any mail is handled. The text must appear both in the returned
// result and in the account row, along with the time of the check.
TEST_F(FetchTest, AbortedRunsSetTheirErrorAndTheAccountStatus) {
  struct Case {
    const char* what;
    std::function<void(FetchTest&)> prepare;
    AccountOptions options;
    std::string expected;
  };
  AccountOptions wrong_password;
  wrong_password.password = "falsch";
  AccountOptions missing_folder;
  missing_folder.folder_inbox = "Gibt/Es/Nicht";
  // A malformed key is reported like a missing one, whereas a well-formed but different key gets
  // as far as decrypting and fails there.
  const Case cases[] = {
      {"no key", [](FetchTest& t) { t.settings.EMAIL_ENCRYPTION_KEY.clear(); }, {}, ENCRYPTION_KEY_MISSING_MESSAGE},
      {"other key", [](FetchTest& t) { t.settings.EMAIL_ENCRYPTION_KEY = generate_encryption_key(); }, {},
       PASSWORD_UNDECRYPTABLE_MESSAGE},
      {"malformed key", [](FetchTest& t) { t.settings.EMAIL_ENCRYPTION_KEY = "kein-schluessel"; }, {},
       ENCRYPTION_KEY_MISSING_MESSAGE},
      {"login rejected", nullptr, wrong_password, LOGIN_FAILED_MESSAGE},
      {"inbox missing", nullptr, missing_folder, "Postfach-Ordner „Gibt/Es/Nicht“ nicht gefunden."},
  };
  const std::string key = settings.EMAIL_ENCRYPTION_KEY;
  for (const auto& c : cases) {
    // An earlier case may have replaced the key. It is restored before add_account, which encrypts
    // with it; prepare then breaks it again after the password is stored.
    settings.EMAIL_ENCRYPTION_KEY = key;
    auto id = add_account(c.options);
    if (c.prepare) c.prepare(*this);
    auto r = fetch(id);
    EXPECT_EQ(r.error, std::optional<std::string>(c.expected)) << c.what;
    // The cases share one database and add an account each, so the row has to be picked by its id.
    EXPECT_EQ(scalar("SELECT last_error FROM email_accounts WHERE id = " + std::to_string(id)), c.expected) << c.what;
    EXPECT_FALSE(scalar("SELECT last_checked_at FROM email_accounts WHERE id = " + std::to_string(id)).empty());
  }
  // For an unknown id there is no row to hold the error, so the result alone carries it.
  EXPECT_EQ(fetch(9999).error, std::optional<std::string>(ACCOUNT_NOT_FOUND_MESSAGE));
}

// Starts from a working account and changes one aspect per copy, so that each answer can be traced
// to that aspect.
TEST_F(FetchTest, ConnectionTestAnswers) {
  auto id = add_account();
  auto account = *database->run([&](db::Session& s) { return load_account_snapshot(s, id); });
  auto ok = run(test_imap_connection(account, *ctx));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.error, std::nullopt);
  // A missing target folder does not spoil the success; it is reported as a warning because the
  // first fetch creates it.
  EXPECT_EQ(ok.warning, std::optional<std::string>(
                            "Zielordner „Ordvena/Verarbeitet“ existiert noch nicht — er wird beim ersten Abruf angelegt."));

  auto bad = account;
  // Encrypted with the valid key, so decryption succeeds and it is the server that rejects the
  // login.
  bad.encrypted_password = encrypt_password("falsch", settings.EMAIL_ENCRYPTION_KEY, clock.now());
  auto rejected = run(test_imap_connection(bad, *ctx));
  EXPECT_FALSE(rejected.success);
  EXPECT_EQ(rejected.error, std::optional<std::string>(LOGIN_FAILED_MESSAGE));
  EXPECT_EQ(rejected.warning, std::nullopt);

  auto tls = account;
  tls.use_ssl = true;
  // The certificate is valid for this name, which leaves the unknown issuer as the reason for the
  // failure.
  tls.imap_host = "localhost";
  tls.imap_port = dovecot().imaps_port();
  auto untrusted = run(test_imap_connection(tls, *ctx));
  EXPECT_EQ(untrusted.error, std::optional<std::string>(CERTIFICATE_MESSAGE));

  auto refused = account;
  refused.imap_port = 1;
  // The connection test appends a hint about what to check to the fixed text for a refused
  // connection.
  auto r = run(test_imap_connection(refused, *ctx));
  EXPECT_EQ(r.error, std::optional<std::string>(std::string(REFUSED_MESSAGE) + " Host, Port, SSL und Zugangsdaten prüfen."));
}

}  // namespace
}  // namespace ordvena::mail::test
