#include "batch/report_page.h"

#include <algorithm>
#include <cstdio>

#include "platform/messages.h"

namespace {

// Okabe-Ito: told apart with any of the common colour-vision deficiencies.
constexpr const char* PASSED_COLOUR = "#009E73";  // bluish green
constexpr const char* FAILED_COLOUR = "#D55E00";  // vermillion
constexpr const char* LINE_COLOUR = "#0072B2";    // blue
constexpr const char* BIN_COLOUR = "#E69F00";     // orange

constexpr const char* STYLE = R"(
body{font-family:system-ui,sans-serif;margin:1.5rem;color:#111;background:#fff;max-width:1150px}
h1{font-size:1.5rem;margin:0 0 .5rem}h2{font-size:1.15rem;margin:1.6rem 0 .5rem;border-bottom:1px solid #999}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:.2rem 1rem;margin:0}
dl.facts dt{font-weight:bold}dl.facts dd{margin:0}
.figure{display:flex;flex-wrap:wrap;gap:1.2rem;align-items:flex-start}
.figure svg{flex:0 0 auto;max-width:100%;height:auto}
table{border-collapse:collapse;font-size:.9rem}th,td{border:1px solid #888;padding:.15rem .5rem;text-align:left}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
svg text{font-family:system-ui,sans-serif;font-size:13px;fill:#111}
.legend{font-size:.9rem;margin:.3rem 0}.swatch{display:inline-block;width:1.4em;height:.9em;border:1px solid #000;vertical-align:middle;margin:0 .3em 0 .8em}
.problems{border:2px dashed #000;padding:.4rem .8rem}.none{font-size:1.2rem;font-weight:bold}
@media print{body{margin:0;max-width:none}*{-webkit-print-color-adjust:exact;print-color-adjust:exact}
section{break-inside:avoid}a{color:#000}}
)";

std::string esc(const std::string& t) { return html_escaped(t); }

std::string num(long n) { return std::to_string(n); }

std::string fmt(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string yield(long passed, long whole) { return whole ? fmt(double(passed) * 100 / double(whole)) + "%" : "-"; }

std::string hex4(uint32_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(v & 0xFFFF));
    return text;
}

std::string hour_label(int64_t hour) { return utc_iso_text(hour).substr(0, 13) + ":00Z"; }

std::string station_label(const std::string& port, const std::string& host) {
    return host == "-" ? port : port + " @ " + host;
}

// The fills: the failure's colour under black hatching, so it reads without colour too.
std::string defs(const std::string& id) {
    return "<defs><pattern id=\"" + id + "\" patternUnits=\"userSpaceOnUse\" width=\"7\" height=\"7\">"
           "<rect width=\"7\" height=\"7\" fill=\"" + std::string(FAILED_COLOUR) + "\"/>"
           "<path d=\"M-1,8 L8,-1 M-1,1 L1,-1 M6,8 L8,6\" stroke=\"#000\" stroke-width=\"1.6\"/></pattern></defs>";
}

std::string rect(double x, double y, double w, double h, const std::string& fill, const std::string& title) {
    return "<rect x=\"" + fmt(x) + "\" y=\"" + fmt(y) + "\" width=\"" + fmt(w) + "\" height=\"" + fmt(h) + "\" fill=\"" +
           fill + "\" stroke=\"#000\" stroke-width=\"0.8\"><title>" + esc(title) + "</title></rect>";
}

std::string text_at(double x, double y, const std::string& text, const char* anchor = "start") {
    return "<text x=\"" + fmt(x) + "\" y=\"" + fmt(y) + "\" text-anchor=\"" + anchor + "\">" + esc(text) + "</text>";
}

std::string legend() {
    return "<p class=\"legend\"><span class=\"swatch\" style=\"background:" + std::string(PASSED_COLOUR) + "\"></span>" +
           esc(tr("passed")) + "<span class=\"swatch\" style=\"background:repeating-linear-gradient(45deg,#000 0 2px," +
           FAILED_COLOUR + " 2px 6px)\"></span>" + esc(tr("failed")) + "</p>";
}

// Yield per station: one bar each, passed then failed, its numbers written after it.
std::string stations_chart(const ReportFigures& f) {
    const double label_w = 330, bar_w = 420, row = 30;
    long most = 1;
    for (const StationFigures& s : f.stations) most = std::max(most, s.passed + s.failed);
    const double height = row * double(f.stations.size()) + 10;
    std::string svg = "<svg role=\"img\" aria-label=\"" + esc(tr("yield per station")) + "\" width=\"1000\" height=\"" +
                      fmt(height) + "\" viewBox=\"0 0 1000 " + fmt(height) + "\">" + defs("hatch-station");
    double y = 5;
    for (const StationFigures& s : f.stations) {
        const long whole = s.passed + s.failed;
        const double wp = bar_w * double(s.passed) / double(most), wf = bar_w * double(s.failed) / double(most);
        const std::string name = station_label(s.port, s.host);
        svg += text_at(label_w - 8, y + 18, name.size() > 48 ? "..." + name.substr(name.size() - 45) : name, "end");
        if (s.passed) svg += rect(label_w, y + 4, wp, row - 10, PASSED_COLOUR, name + ": " + num(s.passed));
        if (s.failed) svg += rect(label_w + wp, y + 4, wf, row - 10, "url(#hatch-station)", name + ": " + num(s.failed));
        svg += text_at(label_w + wp + wf + 8, y + 18,
                       trf("%ld passed, %ld failed, %s", s.passed, s.failed, yield(s.passed, whole).c_str()));
        y += row;
    }
    svg += "</svg>";
    std::string table = "<table><tr><th>" + esc(tr("station")) + "</th><th>" + esc(tr("host")) + "</th><th class=\"n\">" +
                        esc(tr("passed")) + "</th><th class=\"n\">" + esc(tr("failed")) + "</th><th class=\"n\">" +
                        esc(tr("yield")) + "</th></tr>";
    for (const StationFigures& s : f.stations)
        table += "<tr><td>" + esc(s.port) + "</td><td>" + esc(s.host) + "</td><td class=\"n\">" + num(s.passed) +
                 "</td><td class=\"n\">" + num(s.failed) + "</td><td class=\"n\">" + yield(s.passed, s.passed + s.failed) +
                 "</td></tr>";
    table += "</table>";
    return legend() + "<div class=\"figure\">" + svg + table + "</div>";
}

// Chips per hour: a line of all chips, a dashed one of the failed, each point labelled.
std::string hours_chart(const ReportFigures& f) {
    const double w = 760, h = 230, left = 50, right = 90, top = 25, bottom = 60;
    long most = 1;
    for (const HourFigures& hr : f.per_hour) most = std::max(most, hr.passed + hr.failed);
    const size_t n = f.per_hour.size();
    auto x_of = [&](size_t i) { return n == 1 ? left + (w - left - right) / 2 : left + (w - left - right) * double(i) / double(n - 1); };
    auto y_of = [&](long v) { return top + (h - top - bottom) * (1.0 - double(v) / double(most)); };
    std::string svg = "<svg role=\"img\" aria-label=\"" + esc(tr("chips per hour")) + "\" width=\"" + fmt(w) +
                      "\" height=\"" + fmt(h) + "\" viewBox=\"0 0 " + fmt(w) + " " + fmt(h) + "\">" + defs("hatch-hour");
    // Axes, the scale at 0 and at the most.
    svg += "<path d=\"M" + fmt(left) + "," + fmt(top) + " V" + fmt(h - bottom) + " H" + fmt(w - right) +
           "\" stroke=\"#000\" fill=\"none\"/>";
    svg += text_at(left - 6, y_of(0) + 4, "0", "end") + text_at(left - 6, y_of(most) + 4, num(most), "end");
    std::string all, failed;
    for (size_t i = 0; i < n; ++i) {
        const HourFigures& hr = f.per_hour[i];
        all += (i ? " " : "") + fmt(x_of(i)) + "," + fmt(y_of(hr.passed + hr.failed));
        failed += (i ? " " : "") + fmt(x_of(i)) + "," + fmt(y_of(hr.failed));
    }
    svg += "<polyline points=\"" + all + "\" fill=\"none\" stroke=\"" + LINE_COLOUR + "\" stroke-width=\"2.5\"/>";
    svg += "<polyline points=\"" + failed + "\" fill=\"none\" stroke=\"" + FAILED_COLOUR +
           "\" stroke-width=\"2\" stroke-dasharray=\"6 4\"/>";
    const size_t every = n <= 24 ? 1 : (n + 11) / 12;  // at most a dozen hour labels
    for (size_t i = 0; i < n; ++i) {
        const HourFigures& hr = f.per_hour[i];
        const long chips = hr.passed + hr.failed;
        svg += "<circle cx=\"" + fmt(x_of(i)) + "\" cy=\"" + fmt(y_of(chips)) + "\" r=\"4\" fill=\"" + LINE_COLOUR +
               "\" stroke=\"#000\"><title>" + esc(hour_label(hr.hour) + ": " + num(chips)) + "</title></circle>";
        if (hr.failed)
            svg += "<rect x=\"" + fmt(x_of(i) - 3.5) + "\" y=\"" + fmt(y_of(hr.failed) - 3.5) +
                   "\" width=\"7\" height=\"7\" fill=\"url(#hatch-hour)\" stroke=\"#000\"/>";
        if (n <= 48 && chips) svg += text_at(x_of(i), y_of(chips) - 9, num(chips), "middle");
        if (i % every == 0 || i + 1 == n)
            svg += "<text transform=\"translate(" + fmt(x_of(i)) + "," + fmt(h - bottom + 14) +
                   ") rotate(30)\" text-anchor=\"start\">" + esc(utc_iso_text(hr.hour).substr(5, 8) + "h") + "</text>";
    }
    svg += "</svg>";
    std::string table = "<table><tr><th>" + esc(tr("hour (UTC)")) + "</th><th class=\"n\">" + esc(tr("chips")) +
                        "</th><th class=\"n\">" + esc(tr("passed")) + "</th><th class=\"n\">" + esc(tr("failed")) +
                        "</th></tr>";
    for (const HourFigures& hr : f.per_hour) {
        if (hr.passed + hr.failed == 0) continue;
        table += "<tr><td>" + esc(hour_label(hr.hour)) + "</td><td class=\"n\">" + num(hr.passed + hr.failed) +
                 "</td><td class=\"n\">" + num(hr.passed) + "</td><td class=\"n\">" + num(hr.failed) + "</td></tr>";
    }
    table += "</table>";
    const std::string key = "<p class=\"legend\"><span class=\"swatch\" style=\"background:" + std::string(LINE_COLOUR) +
                            "\"></span>" + esc(tr("all chips (solid line)")) +
                            "<span class=\"swatch\" style=\"background:repeating-linear-gradient(45deg,#000 0 2px," +
                            FAILED_COLOUR + " 2px 6px)\"></span>" + esc(tr("failed chips (dashed line)")) + "</p>";
    return key + "<div class=\"figure\">" + svg + table + "</div>";
}

// Failures by reason: a hatched bar per result word.
std::string failures_chart(const ReportFigures& f) {
    const double label_w = 160, bar_w = 520, row = 30;
    long most = 1;
    for (const auto& [word, count] : f.failures) most = std::max(most, count);
    const double height = row * double(f.failures.size()) + 10;
    std::string svg = "<svg role=\"img\" aria-label=\"" + esc(tr("failures by reason")) + "\" width=\"800\" height=\"" +
                      fmt(height) + "\" viewBox=\"0 0 800 " + fmt(height) + "\">" + defs("hatch-reason");
    double y = 5;
    for (const auto& [word, count] : f.failures) {
        const double wc = bar_w * double(count) / double(most);
        svg += text_at(label_w - 8, y + 18, word, "end");
        svg += rect(label_w, y + 4, wc, row - 10, "url(#hatch-reason)", word + ": " + num(count));
        svg += text_at(label_w + wc + 8, y + 18, num(count));
        y += row;
    }
    svg += "</svg>";
    std::string table = "<table><tr><th>" + esc(tr("result")) + "</th><th class=\"n\">" + esc(tr("chips")) + "</th></tr>";
    for (const auto& [word, count] : f.failures)
        table += "<tr><td>" + esc(word) + "</td><td class=\"n\">" + num(count) + "</td></tr>";
    table += "</table>";
    return "<div class=\"figure\">" + svg + table + "</div>";
}

// The failed addresses over the zone: a histogram, each bar's count above it.
std::string addresses_chart(const ReportFigures& f) {
    const std::vector<AddressBin> bins = address_histogram(f);
    if (bins.empty()) return "";
    const double w = 760, h = 230, left = 50, right = 20, top = 25, bottom = 50;
    long most = 1;
    for (const AddressBin& b : bins) most = std::max(most, b.count);
    const double slot = (w - left - right) / double(bins.size());
    std::string svg = "<svg role=\"img\" aria-label=\"" + esc(tr("failure addresses over the zone")) + "\" width=\"" +
                      fmt(w) + "\" height=\"" + fmt(h) + "\" viewBox=\"0 0 " + fmt(w) + " " + fmt(h) + "\">";
    svg += "<path d=\"M" + fmt(left) + "," + fmt(top) + " V" + fmt(h - bottom) + " H" + fmt(w - right) +
           "\" stroke=\"#000\" fill=\"none\"/>";
    svg += text_at(left - 6, h - bottom + 4, "0", "end") + text_at(left - 6, top + 4, num(most), "end");
    for (size_t i = 0; i < bins.size(); ++i) {
        const AddressBin& b = bins[i];
        const double x = left + slot * double(i);
        const double bh = (h - top - bottom) * double(b.count) / double(most);
        const std::string range = hex4(b.low) + "-" + hex4(b.high);
        if (b.count) {
            svg += rect(x + 2, h - bottom - bh, slot - 4, bh, BIN_COLOUR, range + ": " + num(b.count));
            svg += text_at(x + slot / 2, h - bottom - bh - 6, num(b.count), "middle");
        }
        svg += "<text transform=\"translate(" + fmt(x + slot / 2 - 4) + "," + fmt(h - bottom + 12) +
               ") rotate(60)\" text-anchor=\"start\">" + hex4(b.low) + "</text>";
    }
    svg += "</svg>";
    std::string table = "<table><tr><th>" + esc(tr("addresses")) + "</th><th class=\"n\">" + esc(tr("chips")) + "</th></tr>";
    for (const AddressBin& b : bins)
        if (b.count)
            table += "<tr><td>" + hex4(b.low) + "-" + hex4(b.high) + "</td><td class=\"n\">" + num(b.count) + "</td></tr>";
    table += "</table><table><tr><th>" + esc(tr("address")) + "</th><th class=\"n\">" + esc(tr("chips")) + "</th></tr>";
    for (const auto& [a, count] : f.addresses)
        table += "<tr><td>" + hex4(a) + "</td><td class=\"n\">" + num(count) + "</td></tr>";
    table += "</table>";
    return "<p class=\"legend\">" +
           esc(trf("zone %s-%s, bins of %u bytes", hex4(*f.zone_lower).c_str(), hex4(*f.zone_upper).c_str(),
                   unsigned(bins[0].high - bins[0].low + 1))) +
           "</p><div class=\"figure\">" + svg + table + "</div>";
}

std::string failed_table(const ReportFigures& f) {
    std::string table = "<table><tr><th>" + esc(tr("time (UTC)")) + "</th><th>" + esc(tr("station")) + "</th><th>" +
                        esc(tr("host")) + "</th><th class=\"n\">" + esc(tr("serial")) + "</th><th>" + esc(tr("result")) +
                        "</th><th>" + esc(tr("address")) + "</th><th>" + esc(tr("record")) + "</th></tr>";
    for (const ChipRecord& c : f.failed_chips)
        table += "<tr><td>" + esc(utc_iso_text(c.time)) + "</td><td>" + esc(c.port) + "</td><td>" + esc(c.host) +
                 "</td><td class=\"n\">" + (c.serial ? num(long(*c.serial)) + (c.serial_used ? "" : " " + esc(tr("(given back)"))) : "-") +
                 "</td><td>" + esc(c.result) + "</td><td>" + (c.address ? hex4(*c.address) : "-") + "</td><td>" +
                 esc(c.where) + "</td></tr>";
    return table + "</table>";
}

std::string section(const std::string& id, const std::string& heading, const std::string& body) {
    return "<section id=\"" + id + "\"><h2>" + esc(heading) + "</h2>" + body + "</section>\n";
}

}  // namespace

std::string html_escaped(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // A control character shows as nothing useful and may upset a parser.
            if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') out += "&#xFFFD;";
            else out += ch;
        }
    }
    return out;
}

std::string report_page_html(const ReportFigures& f, const ReportMeta& meta, const SeriesState* series) {
    const long chips = f.passed + f.failed;
    std::string span = f.first ? utc_iso_text(*f.first) + " - " + utc_iso_text(*f.last) : tr("no chips");
    std::string covering = (meta.range.since ? utc_iso_text(*meta.range.since) : std::string(tr("the first record"))) +
                           " - " + (meta.range.until ? utc_iso_text(*meta.range.until) : std::string(tr("the last record")));
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        // Nothing but the page itself: a request to anywhere is refused (and said in the console).
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
        esc(tr("torvek production report")) + "</title>\n<style>" + STYLE + "</style></head><body>\n";
    page += "<header><h1>" + esc(tr("torvek production report")) + "</h1><dl class=\"facts\">";
    page += "<dt>" + esc(tr("source")) + "</dt><dd id=\"source\">" + esc(meta.source) + "</dd>";
    page += "<dt>" + esc(tr("time span")) + "</dt><dd id=\"span\">" + esc(span) + "</dd>";
    page += "<dt>" + esc(tr("covering")) + "</dt><dd>" + esc(covering) + "</dd>";
    page += "<dt>" + esc(tr("made")) + "</dt><dd id=\"made\">" + esc(meta.made) + "</dd></dl></header>\n";
    if (!f.problems.empty()) {
        std::string list;
        for (const std::string& p : f.problems) list += "<li>" + esc(p) + "</li>";
        page += section("problems", tr("records that could not be read"), "<div class=\"problems\"><ul>" + list + "</ul></div>");
    }
    // The totals in one row: what a shift asks first.
    const std::pair<std::string, std::string> totals[] = {
        {tr("chips"), num(chips)},
        {tr("passed"), num(f.passed)},
        {tr("failed"), num(f.failed)},
        {tr("yield"), yield(f.passed, chips)},
        {tr("serial numbers used"), num(f.serials_used)},
        {tr("serial numbers on failed chips"), num(f.serials_failed)},
        {tr("serial numbers unknown"), num(long(f.unknown_serials.size()))},
    };
    std::string heads, cells;
    for (const auto& [name, value] : totals) {
        heads += "<th class=\"n\">" + esc(name) + "</th>";
        cells += "<td class=\"n\">" + value + "</td>";
    }
    const std::string summary = "<table id=\"totals\"><tr>" + heads + "</tr><tr>" + cells + "</tr></table>";
    if (series) {
        const std::pair<std::string, std::string> cells[] = {
            {tr("series"), esc(series->series)},
            {tr("start"), num(long(series->start))},
            {tr("step"), num(long(series->step))},
            {tr("passed"), num(series->passed)},
            {tr("failed"), num(series->failed)},
            {tr("burnt"), num(series->burnt)},
            {tr("unknown"), num(series->unknown)},
            {tr("in flight"), num(series->in_flight)},
            {tr("next number"), series->next ? num(long(*series->next)) : "-"},
        };
        std::string heads, values;
        for (const auto& [name, value] : cells) {
            heads += "<th class=\"n\">" + esc(name) + "</th>";
            values += "<td class=\"n\">" + value + "</td>";
        }
        page += section("series", tr("serial numbers of the series"),
                        "<table id=\"series\"><tr>" + heads + "</tr><tr>" + values + "</tr></table>");
    }
    if (chips == 0) {
        page += section("summary", tr("summary"), "<p class=\"none\">" + esc(tr("No chips were recorded.")) + "</p>" + summary);
        return page + "</body></html>\n";
    }
    page += section("summary", tr("summary"), summary);
    page += section("stations", tr("yield per station"), stations_chart(f));
    std::string firmware = "<table><tr><th>fw</th><th>fw_sum</th><th class=\"n\">" + esc(tr("passed")) +
                           "</th><th class=\"n\">" + esc(tr("failed")) + "</th></tr>";
    for (const FirmwareFigures& w : f.firmware)
        firmware += "<tr><td>" + esc(w.fw.empty() ? "-" : w.fw) + "</td><td>" + esc(w.fw_sum.empty() ? "-" : w.fw_sum) +
                    "</td><td class=\"n\">" + num(w.passed) + "</td><td class=\"n\">" + num(w.failed) + "</td></tr>";
    page += section("firmware", tr("per firmware"), firmware + "</table>");
    page += section("hours", tr("chips per hour"), hours_chart(f));
    if (!f.failures.empty()) page += section("reasons", tr("failures by reason"), failures_chart(f));
    if (!f.addresses.empty()) page += section("addresses", tr("failure addresses over the zone"), addresses_chart(f));
    if (!f.failed_chips.empty()) page += section("failed", tr("failed chips"), failed_table(f));
    return page + "</body></html>\n";
}
