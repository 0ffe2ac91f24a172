#pragma once
// Log-odds contributions and thresholds of the transition scorer, kept in one table. Whoever changes a
// weight raises the detector version so that stored proposals stay comparable.
namespace ordvena::split::split_weights {

inline constexpr double BASE = -2.0;                       // starting score of every transition
inline constexpr double COUNTER_RESTART = 4.0;             // next page's counter says page 1
inline constexpr double COUNTER_LAST = 2.0;                // previous page's counter says it is the last
inline constexpr double COUNTER_CONTINUES = -4.0;          // counter runs on across the transition
inline constexpr double ADDRESS_SALUTATION = 3.0;          // next page: address block and salutation
inline constexpr double ADDRESS_ONLY = 1.5;                // next page: address block without salutation
inline constexpr double SAME_REFERENCE = -3.0;             // both pages share a reference number
inline constexpr double DIFFERENT_REFERENCES = 3.0;        // both have reference numbers, none shared
inline constexpr double SENDER_ID_CHANGES = 2.5;           // both have sender identifiers, none shared
inline constexpr double HEADER_SIMILAR = -1.5;             // header lines similar
inline constexpr double HEADER_SIMILAR_MIN = 0.4;          // Jaccard index from which headers are similar
inline constexpr double HEADER_DISJOINT_NO_COUNTER = 1.0;  // no shared header line, no counter on either
inline constexpr double DATE_GAP = 1.0;                    // first dates more than DATE_GAP_DAYS apart
inline constexpr int DATE_GAP_DAYS = 31;
inline constexpr double FORMAT_CHANGE = 2.0;             // page format changes
inline constexpr double FORMAT_TOLERANCE_PT = 3.0;       // width difference tolerated, points
inline constexpr double MARGIN_CODE_CHANGES = 3.0;       // print-shop codes name different mailings
inline constexpr double BLANK_BACK = -2.0;               // blank page in between is an empty back side
inline constexpr double BLANK_SEPARATOR = 2.5;           // blank page in between is a separator sheet
inline constexpr double DUPLEX_SPLITS_SHEET = -3.0;      // cut would separate front and back of a sheet
inline constexpr double DUPLEX_MIN_CONF = 0.8;           // duplex confidence from which a batch is duplex
inline constexpr double DUPLEX_PAIR_TOLERANCE_PT = 1.0;  // size difference within which pages match
inline constexpr double DUPLEX_MIN_SHEET_CHANGES = 0.3;  // minimum share of sheet changes with height change
inline constexpr double P_CUT = 0.8;                     // probability from which a transition is a cut
inline constexpr double P_NO_CUT = 0.25;                 // probability up to which it is no cut
inline constexpr double BOILERPLATE_SHARE = 0.3;         // share of text pages for a boilerplate header
inline constexpr int BOILERPLATE_MIN_PAGES = 3;          // but on at least this many pages

}  // namespace ordvena::split::split_weights
