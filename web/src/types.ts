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
