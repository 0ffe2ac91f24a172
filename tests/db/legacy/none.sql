-- The earliest layout: only the job table, before any revision. Types and column order as the first
-- version wrote them; retry_count could be NULL.
CREATE TABLE processing_jobs (
	id VARCHAR(36) NOT NULL,
	status VARCHAR(10) NOT NULL,
	original_filename VARCHAR(500) NOT NULL,
	stored_filename VARCHAR(500) NOT NULL,
	file_path VARCHAR(1000) NOT NULL,
	file_type VARCHAR(10) NOT NULL,
	file_size_bytes INTEGER NOT NULL,
	source VARCHAR(12) NOT NULL,
	error_message TEXT,
	retry_count INTEGER,
	created_at DATETIME,
	updated_at DATETIME,
	PRIMARY KEY (id)
);
CREATE INDEX ix_processing_jobs_status ON processing_jobs (status);

INSERT INTO processing_jobs (id, status, original_filename, stored_filename, file_path, file_type, file_size_bytes,
                             source, retry_count, created_at, updated_at)
VALUES ('job-alt', 'COMPLETED', 'Rechnung.pdf', 'abc_Rechnung.pdf', 'uploads/abc_Rechnung.pdf', 'pdf', 7, 'UPLOAD',
        NULL, '2023-01-02 10:00:00', '2023-01-02 10:05:00');
