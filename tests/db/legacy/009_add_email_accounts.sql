-- Mail accounts as revision 009 added them, with an INTEGER scope reference; filing scopes without a
-- unique slug and chat messages without a foreign key on their scope; the full-text table of that
-- time with other columns. Two scopes share a slug, a chat message names a scope deleted long ago.
CREATE TABLE processing_jobs (
	id VARCHAR(36) NOT NULL,
	original_filename VARCHAR(500) NOT NULL,
	stored_filename VARCHAR(500) NOT NULL,
	file_path VARCHAR(1000) NOT NULL,
	file_type VARCHAR(10) NOT NULL,
	file_size_bytes INTEGER NOT NULL,
	source VARCHAR(13) NOT NULL,
	status VARCHAR(14) NOT NULL,
	error_message TEXT,
	retry_count INTEGER NOT NULL DEFAULT 0,
	ocr_text TEXT,
	ocr_confidence FLOAT,
	analysis_result TEXT,
	email_account_id INTEGER,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	FOREIGN KEY(email_account_id) REFERENCES email_accounts (id)
);
CREATE TABLE filing_scopes (
	id VARCHAR(36) NOT NULL,
	name VARCHAR(200) NOT NULL,
	slug VARCHAR(200) NOT NULL,
	description TEXT,
	keywords TEXT,
	is_default BOOLEAN,
	color VARCHAR(7),
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	UNIQUE (name)
);
CREATE INDEX ix_filing_scopes_slug ON filing_scopes (slug);
CREATE TABLE documents (
	id VARCHAR(36) NOT NULL,
	original_filename VARCHAR(500) NOT NULL,
	stored_filename VARCHAR(500) NOT NULL,
	file_path VARCHAR(1000) NOT NULL,
	thumbnail_path VARCHAR(1000),
	file_type VARCHAR(10) NOT NULL,
	file_size_bytes INTEGER NOT NULL,
	file_hash VARCHAR(64) NOT NULL,
	document_type VARCHAR(19) NOT NULL DEFAULT 'SONSTIGES',
	title VARCHAR(500) NOT NULL DEFAULT 'Unbekanntes Dokument',
	document_date DATE,
	amount NUMERIC(12, 2),
	currency VARCHAR(3) NOT NULL DEFAULT 'EUR',
	issuer VARCHAR(500),
	summary TEXT,
	ocr_text TEXT NOT NULL DEFAULT '',
	tax_relevant BOOLEAN NOT NULL DEFAULT 0,
	tax_year INTEGER,
	tax_category VARCHAR(30),
	filing_scope_id VARCHAR(36),
	status VARCHAR(8) NOT NULL DEFAULT 'ACTIVE',
	review_status VARCHAR(12) NOT NULL DEFAULT 'OK',
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	FOREIGN KEY(filing_scope_id) REFERENCES filing_scopes (id)
);
CREATE INDEX ix_documents_file_hash ON documents (file_hash);
CREATE TABLE tags (
	id INTEGER NOT NULL,
	name VARCHAR(100) NOT NULL,
	category VARCHAR(100),
	is_auto_generated BOOLEAN NOT NULL DEFAULT 1,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	UNIQUE (name)
);
CREATE TABLE document_tags (
	document_id VARCHAR(36) NOT NULL,
	tag_id INTEGER NOT NULL,
	PRIMARY KEY (document_id, tag_id),
	FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE CASCADE,
	FOREIGN KEY(tag_id) REFERENCES tags (id) ON DELETE CASCADE
);
CREATE TABLE warranty_info (
	id VARCHAR(36) NOT NULL,
	document_id VARCHAR(36) NOT NULL,
	product_name VARCHAR(500) NOT NULL,
	purchase_date DATE NOT NULL,
	warranty_end_date DATE NOT NULL,
	reminder_sent BOOLEAN NOT NULL DEFAULT 0,
	reminder_90d_sent BOOLEAN NOT NULL DEFAULT 0,
	reminder_30d_sent BOOLEAN NOT NULL DEFAULT 0,
	reminder_0d_sent BOOLEAN NOT NULL DEFAULT 0,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	UNIQUE (document_id),
	FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE CASCADE
);
CREATE TABLE review_questions (
	id VARCHAR(36) NOT NULL,
	document_id VARCHAR(36) NOT NULL,
	question TEXT NOT NULL,
	question_type VARCHAR(20),
	answer TEXT,
	is_answered BOOLEAN NOT NULL DEFAULT 0,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	answered_at DATETIME,
	PRIMARY KEY (id),
	FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE CASCADE
);
CREATE TABLE audit_log (
	id INTEGER NOT NULL,
	document_id VARCHAR(36),
	action VARCHAR(13) NOT NULL,
	details TEXT,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	FOREIGN KEY(document_id) REFERENCES documents (id)
);
CREATE VIRTUAL TABLE documents_fts USING fts5(document_id UNINDEXED, title, ocr_text, issuer);
CREATE TABLE saved_searches (
	id VARCHAR(36) NOT NULL,
	name VARCHAR(200) NOT NULL,
	query_params TEXT NOT NULL,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id)
);
CREATE TABLE notifications (
	id VARCHAR(36) NOT NULL,
	type VARCHAR(17) NOT NULL,
	title VARCHAR(500) NOT NULL,
	message TEXT NOT NULL,
	document_id VARCHAR(36),
	is_read BOOLEAN,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	FOREIGN KEY(document_id) REFERENCES documents (id)
);
CREATE TABLE correction_mappings (
	id VARCHAR(36) NOT NULL,
	field VARCHAR(100) NOT NULL,
	original_value TEXT NOT NULL,
	corrected_value TEXT NOT NULL,
	occurrence_count INTEGER,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id)
);
CREATE TABLE chat_messages (
	id VARCHAR(36) NOT NULL,
	role VARCHAR(9) NOT NULL,
	content TEXT NOT NULL,
	sources_json TEXT,
	filing_scope_id VARCHAR(36),
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id)
);
CREATE TABLE system_settings (
	key TEXT NOT NULL,
	value TEXT,
	updated_at DATETIME,
	PRIMARY KEY (key)
);
CREATE TABLE email_accounts (
	id INTEGER NOT NULL,
	name VARCHAR(200) NOT NULL,
	imap_host VARCHAR(500) NOT NULL,
	imap_port INTEGER NOT NULL DEFAULT 993,
	use_ssl BOOLEAN NOT NULL DEFAULT 1,
	username VARCHAR(500) NOT NULL,
	encrypted_password TEXT NOT NULL,
	is_active BOOLEAN NOT NULL DEFAULT 1,
	last_checked_at DATETIME,
	filing_scope_id INTEGER,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	FOREIGN KEY(filing_scope_id) REFERENCES filing_scopes (id)
);
CREATE TABLE processed_emails (
	id INTEGER NOT NULL,
	email_account_id INTEGER NOT NULL,
	message_id VARCHAR(1000) NOT NULL,
	subject VARCHAR(1000),
	sender VARCHAR(500),
	received_at DATETIME,
	status VARCHAR(10) NOT NULL,
	processing_job_id VARCHAR(36),
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	UNIQUE (email_account_id, message_id),
	FOREIGN KEY(email_account_id) REFERENCES email_accounts (id) ON DELETE CASCADE
);

INSERT INTO filing_scopes (id, name, slug, description, keywords, is_default, color, created_at)
VALUES ('scope-privat', 'Privat', 'privat', 'Privater Haushalt', '[]', 1, '#3B82F6', '2023-03-01 08:00:00'),
       ('scope-firma', 'Firma', 'arbeit', NULL, '[]', 0, NULL, '2023-03-02 08:00:00'),
       ('scope-job', 'Job', 'arbeit', NULL, '[]', 0, NULL, '2023-03-03 08:00:00');
INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, file_hash,
                       title, filing_scope_id, created_at)
VALUES ('doc-1', 'a.pdf', 'a.pdf', 'archive/a.pdf', 'pdf', 3, 'h1', 'Gehaltsabrechnung', 'scope-job',
        '2023-03-04 08:00:00');
INSERT INTO chat_messages (id, role, content, filing_scope_id)
VALUES ('chat-1', 'USER', 'Was kostet Strom?', 'scope-geloescht'),
       ('chat-2', 'USER', 'Und Gas?', 'scope-privat');
INSERT INTO email_accounts (id, name, imap_host, username, encrypted_password, filing_scope_id)
VALUES (3, 'Post', 'imap.example.org', 'u', 'tok', 7);
INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, source,
                             status, email_account_id)
VALUES ('job-mail', 'Anhang.pdf', 'b_Anhang.pdf', 'uploads/b_Anhang.pdf', 'pdf', 4, 'EMAIL', 'PENDING', 3);
