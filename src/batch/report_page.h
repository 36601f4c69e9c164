// The production report as one self-contained HTML page: its styles and its charts (SVG
// drawn here) inline, nothing fetched when it is opened, every chart with its numbers
// written beside it, readable in black and white and with the common colour-vision
// deficiencies (Okabe-Ito colours, a hatch on every failure, labels).
#pragma once
#include <string>

#include "batch/batch_report.h"

// With SERIES (a source that gives one): its state in a table of its own.
std::string report_page_html(const ReportFigures& figures, const ReportMeta& meta, const SeriesState* series = nullptr);
// TEXT with &, <, >, " and ' as character references.
std::string html_escaped(const std::string& text);
