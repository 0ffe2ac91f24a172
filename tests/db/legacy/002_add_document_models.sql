-- Documents as the second revision created them: no filing scopes, no status of review, no split
-- columns, the warranty table without the staged reminder flags, and a plain index on the content
-- hash. Two live documents with the same content (allowed then) must both survive the upgrade.
CREATE TABLE processing_jobs (
	id VARCHAR(36) NOT NULL,
	original_filename VARCHAR(500) NOT NULL,
	stored_filename VARCHAR(500) NOT NULL,
	file_path VARCHAR(1000) NOT NULL,
	file_type VARCHAR(10) NOT NULL,
	file_size_bytes INTEGER NOT NULL,
	source VARCHAR(12) NOT NULL,
	status VARCHAR(10) NOT NULL,
	error_message TEXT,
	retry_count INTEGER NOT NULL DEFAULT 0,
	ocr_text TEXT,
	ocr_confidence FLOAT,
	analysis_result TEXT,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id)
);
CREATE TABLE documents (
	id VARCHAR(36) NOT NULL,
	original_filename VARCHAR(500) NOT NULL,
	stored_filename VARCHAR(500) NOT NULL,
	file_path VARCHAR(1000) NOT NULL,
	thumbnail_path VARCHAR(1000),
	file_type VARCHAR(10) NOT NULL,
	file_size_bytes INTEGER NOT NULL,
	file_hash VARCHAR(64) NOT NULL,
	title VARCHAR(500),
	document_type VARCHAR(19),
	document_date DATE,
	amount NUMERIC(10, 2),
	currency VARCHAR(3),
	issuer VARCHAR(500),
	summary TEXT,
	ocr_text TEXT,
	tax_relevant BOOLEAN,
	status VARCHAR(8) NOT NULL,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id)
);
CREATE INDEX ix_documents_file_hash ON documents (file_hash);
CREATE INDEX ix_documents_document_type ON documents (document_type);
CREATE TABLE tags (
	id INTEGER NOT NULL,
	name VARCHAR(100) NOT NULL,
	category VARCHAR(100),
	is_auto_generated BOOLEAN,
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
	warranty_type VARCHAR(12),
	warranty_duration_months INTEGER,
	retailer VARCHAR(500),
	reminder_sent BOOLEAN,
	notes TEXT,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
	PRIMARY KEY (id),
	UNIQUE (document_id),
	FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE CASCADE
);
CREATE TABLE review_questions (
	id VARCHAR(36) NOT NULL,
	document_id VARCHAR(36) NOT NULL,
	question TEXT NOT NULL,
	answer TEXT,
	is_answered BOOLEAN,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP),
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
	FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE SET NULL
);

INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, source,
                             status, ocr_text)
VALUES ('job-1', 'Strom.pdf', 'a_Strom.pdf', 'uploads/a_Strom.pdf', 'pdf', 10, 'UPLOAD', 'COMPLETED', 'Abschlag');
INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, file_hash,
                       title, document_type, amount, currency, tax_relevant, status, created_at)
VALUES ('doc-alt', 'Strom.pdf', 'Strom.pdf', 'archive/Strom.pdf', 'pdf', 10, 'hash-gleich', 'Stromrechnung', NULL,
        19.99, NULL, NULL, 'ACTIVE', '2023-02-01 09:00:00'),
       ('doc-neu', 'Strom2.pdf', 'Strom2.pdf', 'archive/Strom2.pdf', 'pdf', 10, 'hash-gleich', 'Stromrechnung (Kopie)',
        'RECHNUNG', NULL, 'EUR', 1, 'ACTIVE', '2023-02-03 09:00:00'),
       ('doc-weg', 'Alt.pdf', 'Alt.pdf', 'archive/Alt.pdf', 'pdf', 10, 'hash-gleich', 'Schon geloescht', NULL, NULL,
        NULL, 0, 'DELETED', '2023-01-01 09:00:00');
INSERT INTO tags (id, name) VALUES (5, 'strom');
INSERT INTO document_tags (document_id, tag_id) VALUES ('doc-alt', 5), ('doc-neu', 5);
INSERT INTO warranty_info (id, document_id, product_name, purchase_date, warranty_end_date)
VALUES ('w-1', 'doc-alt', 'Zaehler', '2023-01-01', '2025-01-01');
