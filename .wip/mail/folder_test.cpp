// Runs the IMAP folder and message commands against a real Dovecot in one session, then reads the
// mailboxes back after logout to check what really happened to the four mails.
TEST(ImapCommands, FolderHandlingAndMoveCopyStore) {
  auto user = dovecot().add_user();
  for (int i = 0; i < 4; ++i) dovecot().add_mail(user, test::text_mail("m" + std::to_string(i) + "@x", "M", "t"));

  ImapSession s(plain_endpoint());
  s.login(user, test::DovecotServer::password_for(user));
  s.capabilities();
  EXPECT_TRUE(s.has_capability("MOVE"));
  EXPECT_TRUE(s.has_capability("UIDPLUS"));
  auto delim = s.hierarchy_delimiter();
  ASSERT_EQ(delim, std::optional<char>('.'));
  auto target = encode_mailbox_name(apply_hierarchy_delimiter("Ordvena/Geprüft", delim));
  // The slash becomes the server's delimiter ".", and "ü" is written as "&APw-" in IMAP's modified
  // UTF-7.
  EXPECT_EQ(target, "Ordvena.Gepr&APw-ft");
  EXPECT_FALSE(s.folder_exists(target));
  ASSERT_TRUE(s.create_folder(target));
  EXPECT_TRUE(s.folder_exists(target));
  EXPECT_TRUE(s.subscribe(target));

  ASSERT_TRUE(s.select("INBOX"));
  auto uids = *s.search_unseen();
  ASSERT_EQ(uids.size(), 4u);
  // m0 is moved; m1 is copied, flagged deleted and expunged, so the target ends with two mails. m2
  // is only marked read.
  ASSERT_TRUE(s.uid_move({uids[0]}, target));
  ASSERT_TRUE(s.uid_copy({uids[1]}, target));
  ASSERT_TRUE(s.uid_store_flags({uids[1]}, true));
  ASSERT_TRUE(s.uid_store_flags({uids[2]}, false));
  ASSERT_TRUE(s.uid_expunge({uids[1]}));
  s.logout();

  EXPECT_EQ(dovecot().mails(user, "Ordvena.Gepr&APw-ft").size(), 2u);
  auto inbox = dovecot().mails(user);
  ASSERT_EQ(inbox.size(), 2u);  // m2 (read) and m3 (untouched)
  EXPECT_TRUE(inbox[0].seen);
  EXPECT_FALSE(inbox[0].deleted);
  EXPECT_FALSE(inbox[1].seen);
}

