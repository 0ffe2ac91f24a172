// The shapes of the API answers that several pages read.

export interface Tag {
  id: number;
  name: string;
  category: string | null;
  is_auto_generated: boolean;
}

export interface DocumentListItem {
  id: string;
  original_filename: string;
  file_type: string;
  file_size_bytes: number;
  document_type: string;
  title: string;
  document_date: string | null;
  amount: number | null;
  currency: string;
  issuer: string | null;
  tax_relevant: boolean;
  status: string;
  review_status: string;
  ai_confidence: number;
  filing_scope_id: string | null;
  filing_scope_name: string | null;
  created_at: string;
  tags: Tag[];
}

export interface Paginated<T> {
  items: T[];
  total: number;
  page: number;
  page_size: number;
}

export interface ReviewQuestion {
  id: string;
  question: string | null;
  question_type: string | null;
  explanation: string | null;
  answer: string | null;
  field_affected: string | null;
  suggested_answers: string | null;
  is_answered: boolean;
  priority: number;
}

export interface DocumentDetail extends DocumentListItem {
  recipient: string | null;
  reference_number: string | null;
  summary: string | null;
  ocr_text: string | null;
  ocr_confidence: number | null;
  tax_year: number | null;
  tax_category: string | null;
  updated_at: string;
  scanned_at: string | null;
  warranty_info: {
    id: string;
    product_name: string;
    warranty_end_date: string;
    warranty_type: string;
    is_expired: boolean;
  } | null;
  review_questions: ReviewQuestion[];
  split_batch_id: string | null;
  split_part_index: number | null;
  split_part_count: number | null;
  split_source_filename: string | null;
  can_undo_split: boolean;
  split_undo_blocked_reason: string | null;
  analysis_model: string | null;
  has_proposal: boolean;
}

export interface FilingScope {
  id: string;
  name: string;
}

export interface Task {
  id: string;
  kind: string;
  key: string | null;
  status: string;
  progress_percent: number | null;
  progress_text: string | null;
  result: unknown;
  error: string | null;
  created_at: string;
  started_at: string | null;
  finished_at: string | null;
  done: boolean;
}

// ---- chat ----

export interface ChatSource {
  document_id: string;
  title: string | null;
  document_type: string | null;
  document_date: string | null;
  issuer: string | null;
}

export interface ChatAnswer {
  answer: string;
  sources: ChatSource[];
  chunks_found: number;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  sources: ChatSource[];
  filing_scope_id: string | null;
  created_at: string | null;
}

export interface ChatHistory {
  messages: ChatMessage[]; // oldest first
  total: number;
}

// ---- re-analysis ----

export interface FieldChange {
  field: string;
  label: string;
  old: unknown;
  new: unknown;
  // Only on "tax_year" and "warranty" when the proposal also changes the date.
  without_new_date: { unchanged: true } | { new: unknown } | null;
}

export interface Proposal {
  document_id: string;
  document_title: string;
  model: string;
  with_ocr: boolean;
  ocr_note: string | null;
  created_at: string;
  changes: FieldChange[];
}

export interface ProposalList {
  items: Proposal[];
  total: number;
  field_counts: Record<string, number>;
}

export interface RunPreview {
  eligible: number;
  reviewed_excluded: number;
  no_text_excluded: number;
  deleted_or_missing: number;
  estimate_seconds: number;
  model: string;
}

export interface RunSummary {
  id: string;
  status: "RUNNING" | "WAITING_AI" | "PAUSED" | "DONE" | "CANCELLED";
  model: string;
  with_ocr: boolean;
  total: number;
  done: number;
  proposed: number;
  unchanged: number;
  failed: number;
  skipped: number;
  last_error: string | null;
  created_at: string;
  finished_at: string | null;
  failures: { document_id: string; title: string | null; error: string }[];
}

// ---- mail accounts ----

export type ScheduleType = "MANUAL" | "CRON" | "IDLE";

export interface EmailAccount {
  id: number;
  name: string;
  imap_host: string;
  imap_port: number;
  use_ssl: boolean;
  username: string;
  folder_inbox: string;
  folder_processed: string;
  schedule_type: ScheduleType;
  cron_expression: string | null;
  is_active: boolean;
  last_checked_at: string | null;
  last_error: string | null;
  filing_scope_id: string | null;
  created_at: string | null;
  updated_at: string | null;
}

export interface EmailSettingsInfo {
  timezone: string;
  unseen_only: boolean;
  max_per_run: number;
  idle_interval_minutes: number;
}

export interface EmailTestResult {
  success: boolean;
  error: string | null;
  warning: string | null;
}

export interface EmailFetchResult {
  total: number;
  relevant: number;
  irrelevant: number;
  skipped: number;
  failed: number;
  remaining: number;
  error: string | null;
}

export interface ProcessedEmail {
  id: number;
  message_id: string;
  subject: string | null;
  sender: string | null;
  received_at: string | null;
  status: "RELEVANT" | "IRRELEVANT" | "FAILED" | string;
  relevance_reason: string | null;
  processing_job_id: string | null;
  created_at: string | null;
}

export interface EmailStats {
  account_id: number;
  account_name: string;
  total_processed: number;
  relevant: number;
  irrelevant: number;
  failed: number;
  last_checked_at: string | null;
}

// ---- system ----

export type HealthStatus = "ok" | "warning" | "error";

export interface CallOutcome {
  at: string;
  ok: boolean;
  model: string;
  error_kind: string | null;
  error: string | null;
}

export interface HealthComponent {
  status: HealthStatus;
  message?: string | null;
  // ollama
  configured_models?: { name: string; purpose: string; available: boolean; downloading: boolean }[];
  missing?: string[];
  last_calls?: Record<string, CallOutcome>;
  version?: string | null;
  min_version?: string;
  // chromadb
  vectors?: number;
  // watch_folder, export_folder
  mode?: string;
  state?: string;
  path?: string;
  user?: string | null;
  reason?: string | null;
  last_ok_at?: string | null;
  next_retry_at?: string | null;
  poll_interval?: number | null;
  checked_at?: string | null;
}

export interface HealthReport {
  status: HealthStatus;
  app_version: string;
  deployment_mode: string;
  components: Record<string, HealthComponent>;
  statistics: {
    total_documents: number;
    database_size_bytes: number;
    archive_size_bytes: number;
    upload_size_bytes: number;
    disk_total_bytes: number;
    disk_used_bytes: number;
    disk_free_bytes: number;
  };
  install_path?: string;
}

export interface SplitSettings {
  auto_enabled: boolean;
  min_pages: number;
  use_llm: boolean;
  max_pages: number;
}

export interface UpdateCheck {
  enabled: boolean;
  current_version: string;
  latest_version: string | null;
  update_available: boolean;
  release_url: string | null;
  published_at: string | null;
  notes: string | null;
  checked_at: string | null;
  cached: boolean;
  error: string | null;
}
