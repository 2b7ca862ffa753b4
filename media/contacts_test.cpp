/*
 * Tests the conversions on small files in a temporary directory, reading the CSV results back with
 * the same reader the converters use, and calls the line, escape and date helpers directly. Two of
 * the round trips, and the one on exported calendars, also hand the written files to Python's
 * vobject or icalendar, so the output is judged by a second parser and not just by this code.
 * Where the module is missing the test is skipped at that point, after the C++ checks have run.
 * Expected text outside ASCII is mostly spelled out as UTF-8 bytes.
 */
#include "media/contacts.h"

#include <gtest/gtest.h>

#include "base/proc.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "media/text_testutil.h"

namespace mq {
namespace {

using texttest::TempDir;

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. After a failure the caller gets an empty table.
csvRows readBack(const std::string& path) {
  auto r = readCSVFile(path);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : csvRows{};
}

// Runs python on a script with the file as its argument; stdout, or "" when python fails.
std::string python(const std::string& script, const std::string& file) {
  auto r = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", script, file}});
  if (!r || r->status != 0) {
    // Marks the test as failed but lets it go on; the empty result then fails the caller's
    // comparison too.
    ADD_FAILURE() << (r ? r->errTail : r.error().text());
    return "";
  }
  return r->out;
}

// False both when the interpreter cannot be run and when the module cannot be imported, so either
// one leads to a skip.
bool havePython(const char* module) {
  auto r = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", std::string("import ") + module}});
  return r && r->status == 0;
}

TEST(Contacts, VcardToCsvColumns) {
  TempDir t;
  convCtx ctx;
  // The first card has no FN, five phones, a grouped property and a quoted-printable note. The
  // second has two FN lines, escaped semicolons and a folded title. The third is never closed.
  t.put("a.vcf",
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John;;;\r\nTEL:1\r\nTEL:2\r\nTEL:3\r\nTEL:4\r\nTEL:5\r\n"
        "item1.EMAIL;TYPE=work:j@x.org\r\nORG:Acme;Sales\r\nADR;TYPE=HOME:;;1 Main St;Springfield;;12345;USA\r\n"
        "NOTE;ENCODING=QUOTED-PRINTABLE:Caf=C3=A9\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\r\nFN:Ann\r\nFN:Annie\r\nN:Lee;Ann\r\nADR:;;5 A\\; B;C\r\nORG:X\\;Y;Z\r\nTITLE:Boss\\, big\r\n very\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\r\nFN:cut off\r\n");
  ASSERT_TRUE(vcfToCsv(ctx, t.file("a.vcf"), t.file("a.csv")));
  std::string raw = t.get("a.csv");
  // Looks at the raw bytes, since the mark and the line ends are not visible in the parsed rows.
  EXPECT_TRUE(raw.starts_with("\xEF\xBB\xBFName,First Name,Last Name,Organization,Title,Phone 1,"));
  EXPECT_NE(raw.find("\r\n"), std::string::npos);
  auto rows = readBack(t.file("a.csv"));
  // The header and the two closed cards; the card without END gives no row.
  ASSERT_EQ(rows.size(), 3u);
  // The name comes from N as "John Doe", phones 4 and 5 have no column, the empty address parts
  // are gone, and =C3=A9 is one character.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"John Doe", "John", "Doe", "Acme Sales", "", "1", "2", "3", "j@x.org", "", "",
                                                "1 Main St, Springfield, 12345, USA", "", "", "Caf\xC3\xA9"}));
  // Two FN lines share the cell, and the name from N is not used.
  EXPECT_EQ(rows[2][0], "Ann; Annie");
  // The fold's single space is removed and nothing is put in its place, so "big" and "very" meet.
  EXPECT_EQ(rows[2][4], "Boss, bigvery");
  EXPECT_EQ(rows[2][11], "5 A; B, C");  // an escaped semicolon stays in its piece
  // The escaped semicolon stays in the unit's name, while the plain one between the units becomes
  // a space.
  EXPECT_EQ(rows[2][3], "X;Y Z");
  // The only card is open at the end of the file, which counts as no card at all.
  t.put("none.vcf", "BEGIN:VCARD\nFN:x\n");
  EXPECT_EQ(vcfToCsv(ctx, t.file("none.vcf"), t.file("n.csv")).error().text(), "no vCards found");
}

TEST(Contacts, CsvSeparatorsAndHeaders) {
  TempDir t;
  // Two semicolons against one comma in the header, so "Phone,x" stays one cell.
  t.put("semi.csv", "Name;Phone,x;Email\nA;1;a@x\n");
  EXPECT_EQ(readBack(t.file("semi.csv"))[1], (std::vector<std::string>{"A", "1", "a@x"}));
  // Three TABs against two commas give four columns.
  t.put("tab.csv", "Name\tPhone\tE,mail\tNote,x\nA\t1\t2\t3\n");
  EXPECT_EQ(readBack(t.file("tab.csv"))[0].size(), 4u);
  std::vector<std::string> h{" full name ", "E-mail Address", "Name"};
  // "Full Name" matches column 0, but "Name" comes first in the list and wins with column 2.
  EXPECT_EQ(headerIndex(h, {"Name", "Full Name"}), 2);
  // No column is called "Display Name", so the second name is used; blanks and case in the header
  // do not matter.
  EXPECT_EQ(headerIndex(h, {"Display Name", "Full Name"}), 0);
  EXPECT_EQ(cell({"a", " b "}, 1), "b");
  // An index past the end of the record and the -1 of a missing column both give an empty cell.
  EXPECT_EQ(cell({"a"}, 3), "");
  EXPECT_EQ(cell({"a"}, -1), "");
}

TEST(Contacts, ContentLineHelpers) {
  // Covers CR LF, a lone CR and LF as line ends, and both a space and a TAB as fold marks. The
  // empty line is kept as an entry.
  EXPECT_EQ(unfold("A:1\r\n 2\r\n\tx\rB:3\n\nC"), (std::vector<std::string>{"A:12x", "B:3", "", "C"}));
  // The group is dropped, name and parameters become upper case, and the semicolon after the colon
  // belongs to the value.
  auto p = splitProp("item2.tel;type=cell:+1;2");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.name, "TEL");
  EXPECT_EQ(p.params, "TYPE=CELL");
  EXPECT_EQ(p.value, "+1;2");
  EXPECT_FALSE(splitProp("no colon").ok);
  // A quoted parameter value holds colons and semicolons; a quote left open is no quote.
  struct Row {
    std::string line, name, params, value;
  } rows[] = {
      {"DTSTART;TZID=\"(UTC-03:00) Bras\xC3\xADlia\":20170511T133000", "DTSTART", "TZID=\"(UTC-03:00) BRAS\xC3\xADLIA\"",
       "20170511T133000"},
      {"ATTENDEE;CN=\"Doe; Jane: HR\";ROLE=CHAIR:mailto:jane@x.org", "ATTENDEE", "CN=\"DOE; JANE: HR\";ROLE=CHAIR",
       "mailto:jane@x.org"},
      {"SUMMARY:He said \"a: b\"", "SUMMARY", "", "He said \"a: b\""},
      {"X-ALT-DESC;FMTTYPE=text/html:<p class=\"x\">a:b</p>", "X-ALT-DESC", "FMTTYPE=TEXT/HTML", "<p class=\"x\">a:b</p>"},
      {"NOTE;X=\"open:value", "NOTE", "X=\"OPEN", "value"},
      {"item1.EMAIL;TYPE=\"work,pref\":a@b.c", "EMAIL", "TYPE=\"WORK,PREF\"", "a@b.c"},
  };
  // The line is added to each message, since the checks alone would not tell which entry failed.
  for (const Row& r : rows) {
    contentLine c = splitProp(r.line);
    EXPECT_TRUE(c.ok) << r.line;
    EXPECT_EQ(c.name, r.name) << r.line;
    EXPECT_EQ(c.params, r.params) << r.line;
    EXPECT_EQ(c.value, r.value) << r.line;
  }
  // The last pair, "\x", is no known escape and keeps its backslash.
  EXPECT_EQ(icsUnescape("a\\nb\\N\\,\\;\\\\\\x"), "a\nb\n,;\\\\x");
  // CR LF, LF and a lone CR each become a single "\n" pair.
  EXPECT_EQ(icsEscape("a,b;c\\d\r\ne\nf\rg"), "a\\,b\\;c\\\\d\\ne\\nf\\ng");
  // 80 bytes in all: the first line takes "NOTE:" and 70 letters, which makes 75, and 5 letters
  // are left.
  std::string note = "NOTE:" + std::string(75, 'x');
  EXPECT_EQ(foldLine(note), "NOTE:" + std::string(70, 'x') + "\r\n " + std::string(5, 'x'));
  // The two-byte character would end at byte 76, so it moves to the next line whole.
  std::string wide = std::string(74, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(foldLine(wide), std::string(74, 'a') + "\r\n \xC3\xA9" + "b");
  // Hex digits may be in lower case; "=ZZ" and the "=" at the end are not codes and stay.
  EXPECT_EQ(decodeQP("=41=6a=ZZ="), "Aj=ZZ=");
}

TEST(Contacts, Dates) {
  struct Row {
    // With slashes, two-digit fields are read day first: "05/03/2024" is 5 March. "5/3/2024" can
    // only be read month first, and "12/25/2024" turns month first because there is no month 25.
    // The fraction in the second entry is dropped.
    std::string in;
    int y, mo, d, h, mi, s;
    bool dateOnly;
  } rows[] = {
      {"2024-05-01 09:30:15", 2024, 5, 1, 9, 30, 15, false},
      {"2024-05-01T9:30:15.250Z", 2024, 5, 1, 9, 30, 15, false},
      {" 2024-05-01 ", 2024, 5, 1, 0, 0, 0, true},
      {"05/03/2024", 2024, 3, 5, 0, 0, 0, true},
      {"5/3/2024", 2024, 5, 3, 0, 0, 0, true},
      {"12/25/2024 18:00", 2024, 12, 25, 18, 0, 0, false},
      {"29.02.2024", 2024, 2, 29, 0, 0, 0, true},
      {"20240501T090000", 2024, 5, 1, 9, 0, 0, false},
      {"20240501", 2024, 5, 1, 0, 0, 0, true},
  };
  for (const auto& r : rows) {
    auto t = parseAnyDate(r.in);
    ASSERT_TRUE(t) << r.in;
    EXPECT_EQ(std::vector<int>({t->y, t->mo, t->d, t->h, t->mi, t->s}), std::vector<int>({r.y, r.mo, r.d, r.h, r.mi, r.s}))
        << r.in;
    EXPECT_EQ(t->dateOnly, r.dateOnly) << r.in;
  }
  // A leap day in a common year, month 13, hour 24, a word and an empty text. The first three have
  // the right shape and fail on the range check.
  for (std::string bad : {"29.02.2023", "2024-13-01", "2024-05-01 24:00", "tomorrow", ""})
    EXPECT_FALSE(parseAnyDate(bad)) << bad;
  // The text is trimmed before it is quoted, and the quote inside it is escaped.
  EXPECT_EQ(parseAnyDate(" x\"y ").error().text(), "unrecognised date \"x\\\"y\"");
  EXPECT_EQ(icsTime("20240501", "VALUE=DATE").text, "2024-05-01");
  // No VALUE=DATE is given: the eight digits are enough.
  EXPECT_TRUE(icsTime("20240501", "").date);
  // The "Z" is dropped and the time is not shifted.
  EXPECT_EQ(icsTime("20240501T090000Z", "").text, "2024-05-01 09:00:00");
  EXPECT_FALSE(icsTime("20240501T090000Z", "").date);
  // Not an iCalendar form, so the text comes back as it was, only trimmed.
  EXPECT_EQ(icsTime(" 2024-05-01 ", "TZID=X").text, "2024-05-01");
}

TEST(Contacts, CsvToVcardReadByVobjectAndBack) {
  TempDir t;
  convCtx ctx;
  // With "NOTE:" in front this makes 85 bytes, so the line has to be folded once, with 10 letters
  // on the second line.
  std::string longNote(80, 'n');
  // The second phone holds a line break followed by END:VCARD, which would close the card early if
  // it were written raw. The last row is empty in every column.
  t.put("c.csv", "Full Name,E-mail Address,Mobile,Phone 2,Company,Address,Website,Birthday,Notes\r\n"
                 "\"Doe, John\",j@x.org,111,\"222\nEND:VCARD\",Acme,\"1 Main; St\",http://x.org,1990-01-02," + longNote + "\r\n"
                 ",,,,,,,,\r\n");
  ASSERT_TRUE(csvToVcf(ctx, t.file("c.csv"), t.file("c.vcf")));
  std::string v = t.get("c.vcf");
  // The table has no first or last name column, so the five parts of N are empty. The comma in the
  // name is escaped.
  EXPECT_TRUE(v.starts_with("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Doe\\, John\r\nN:;;;;\r\nORG:Acme\r\n"));
  // The break is written as a backslash and an n, so END:VCARD stays inside the phone's line.
  EXPECT_NE(v.find("TEL;TYPE=VOICE:222\\nEND:VCARD\r\n"), std::string::npos);
  EXPECT_NE(v.find("ADR;TYPE=HOME:;;1 Main\\; St;;;;\r\n"), std::string::npos);
  EXPECT_NE(v.find("NOTE:" + std::string(70, 'n') + "\r\n " + std::string(10, 'n') + "\r\n"), std::string::npos);
  // An empty row still gives a card, with N but without FN.
  EXPECT_TRUE(v.ends_with("BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nEND:VCARD\r\n")) << v;

  // Phone and email columns are not enough: at least one name column is needed.
  t.put("bad.csv", "Phone,Email\n1,2\n");
  EXPECT_EQ(csvToVcf(ctx, t.file("bad.csv"), t.file("x.vcf")).error().text(),
            "no Name (or First Name / Last Name) column found in the header row");
  // A header alone is one row, which is not enough either.
  t.put("one.csv", "Name\n");
  EXPECT_EQ(csvToVcf(ctx, t.file("one.csv"), t.file("x.vcf")).error().text(), "the csv has no data rows");

  // Back to CSV in our columns.
  ASSERT_TRUE(vcfToCsv(ctx, t.file("c.vcf"), t.file("back.csv")));
  auto rows = readBack(t.file("back.csv"));
  // The header, the full card and the empty card.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], "Doe, John");
  EXPECT_EQ(rows[1][3], "Acme");
  // Mobile stands before Phone 2 in the source table, so it comes back as the first phone.
  EXPECT_EQ(rows[1][5], "111");
  // The break that was escaped on the way out is a real line break again.
  EXPECT_EQ(rows[1][6], "222\nEND:VCARD");
  EXPECT_EQ(rows[1][8], "j@x.org");
  EXPECT_EQ(rows[1][11], "1 Main; St");
  EXPECT_EQ(rows[1][14], longNote);

  // Placed after the round trip, so the checks above count even without the module.
  if (!havePython("vobject")) GTEST_SKIP() << "python3-vobject is missing";
  std::string out = python(
      "import sys, vobject\n"
      "for c in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
      "  print(repr(c.fn.value if hasattr(c, 'fn') else None), [t.value for t in c.contents.get('tel', [])],"
      " repr(c.note.value) if hasattr(c, 'note') else None, repr(c.adr.value.street) if hasattr(c, 'adr') else None)\n",
      t.file("c.vcf"));
  // vobject sees two cards: the phone's text did not end the first one, and the second has neither
  // name nor phones.
  EXPECT_EQ(out, "'Doe, John' ['111', '222\\nEND:VCARD'] '" + longNote + "' '1 Main; St'\nNone [] None None\n");
}

TEST(Contacts, CsvToIcalendarReadByIcalendarAndBack) {
  TempDir t;
  convCtx ctx;
  // An all-day trip, an empty row, and a call whose end cannot be read.
  t.put("e.csv",
        "Subject,Start Date,End,Place,Description\n"
        "Trip,2024-05-01,2024-05-03,\"Oslo, NO\",\"line1\nline2\"\n"
        ",,,,\n"
        "Call,12/25/2024 18:00,bad end,,\n");
  ASSERT_TRUE(csvToIcs(ctx, t.file("e.csv"), t.file("e.ics")));
  std::string ics = t.get("e.ics");
  EXPECT_TRUE(ics.starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Marrowquill//EN\r\nCALSCALE:GREGORIAN\r\n"));
  // The last day, 3 May, is written as 4 May because DTEND names the day after the event. The text
  // also fixes the order of the lines.
  EXPECT_NE(ics.find("DTSTART;VALUE=DATE:20240501\r\nDTEND;VALUE=DATE:20240504\r\nSUMMARY:Trip\r\n"
                     "LOCATION:Oslo\\, NO\r\nDESCRIPTION:line1\\nline2\r\n"),
            std::string::npos);
  EXPECT_NE(ics.find("-2@marrowquill\r\n"), std::string::npos);  // the skipped row keeps its number
  // "bad end" leaves no DTEND line, and the empty place and description leave no lines either.
  EXPECT_NE(ics.find("DTSTART:20241225T180000\r\nSUMMARY:Call\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"), std::string::npos);

  // The header is row 1, so the event without a start is row 3.
  t.put("nostart.csv", "Summary,Start\nA,2024-01-01\nB,\n");
  EXPECT_EQ(csvToIcs(ctx, t.file("nostart.csv"), t.file("x.ics")).error().text(), "row 3: unrecognised date \"\"");
  // The first event was fine, but the output is written only after the last row, so the failure
  // leaves no file.
  EXPECT_FALSE(pathExists(t.file("x.ics")));
  // A cell with a single blank is trimmed to nothing, so both rows are skipped and no event
  // remains.
  t.put("empty.csv", "Summary,Start\n,\n , \n");
  EXPECT_EQ(csvToIcs(ctx, t.file("empty.csv"), t.file("x.ics")).error().text(), "no events found");
  // "When" is not among the accepted names for the start column.
  t.put("cols.csv", "Summary,When\nA,B\n");
  EXPECT_EQ(csvToIcs(ctx, t.file("cols.csv"), t.file("x.ics")).error().text(),
            "the csv needs a Summary (or Subject/Title) and a Start (or Start Date) column");

  ASSERT_TRUE(icsToCsv(ctx, t.file("e.ics"), t.file("back.csv")));
  auto rows = readBack(t.file("back.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Summary", "Start", "End", "All Day", "Location", "Description"}));
  // The End column holds the event's last day, as it was read.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"Trip", "2024-05-01", "2024-05-03", "yes", "Oslo, NO", "line1\nline2"}));
  // The seconds are added on the way through; the All Day cell of a timed event is empty.
  EXPECT_EQ(rows[2], (std::vector<std::string>{"Call", "2024-12-25 18:00:00", "", "", "", ""}));

  if (!havePython("icalendar")) GTEST_SKIP() << "python3-icalendar is missing";
  std::string out = python(
      "import sys, icalendar\n"
      "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "for e in cal.walk('VEVENT'):\n"
      "  print(str(e['SUMMARY']), e.decoded('DTSTART'), e.decoded('DTEND') if 'DTEND' in e else None,"
      " str(e.get('LOCATION')), repr(str(e.get('DESCRIPTION'))))\n",
      t.file("e.ics"));
  // icalendar shows DTEND as stored, hence 4 May for a trip that ends on the 3rd.
  EXPECT_EQ(out, "Trip 2024-05-01 2024-05-04 Oslo, NO 'line1\\nline2'\nCall 2024-12-25 18:00:00 None None 'None'\n");
}

// All-day events keep their dates through CSV and back, across months, a leap day and a year.
TEST(Contacts, AllDayEventsSurviveCsvAndBack) {
  TempDir t;
  convCtx ctx;
  // start and end are the dates as stored in the calendar, csvEnd the last day expected in the
  // table. An empty end stands for an event without DTEND.
  struct row {
    const char *start, *end, *csvEnd;
  } rows[] = {
      {"20240501", "20240502", "2024-05-01"},
      {"20240501", "20240504", "2024-05-03"},
      {"20240228", "20240301", "2024-02-29"},
      {"20241231", "20250101", "2024-12-31"},
      {"20240601", "", ""},
  };
  std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  for (const row& r : rows) {
    ics += std::string("BEGIN:VEVENT\r\nSUMMARY:E\r\nDTSTART;VALUE=DATE:") + r.start + "\r\n";
    if (*r.end) ics += std::string("DTEND;VALUE=DATE:") + r.end + "\r\n";
    ics += "END:VEVENT\r\n";
  }
  t.put("a.ics", ics + "END:VCALENDAR\r\n");
  ASSERT_TRUE(icsToCsv(ctx, t.file("a.ics"), t.file("a.csv")));
  auto back = readBack(t.file("a.csv"));
  // Checked first with ASSERT, because the loop below indexes the rows.
  ASSERT_EQ(back.size(), std::size(rows) + 1);
  // Column 2 is End. 20240301 gives 29 February because 2024 is a leap year, and 20250101 goes
  // back over the year to 31 December.
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(back[i + 1][2], rows[i].csvEnd) << rows[i].start;
  ASSERT_TRUE(csvToIcs(ctx, t.file("a.csv"), t.file("b.ics")));
  const std::string again = t.get("b.ics");
  for (const row& r : rows) {
    std::string want = std::string("DTSTART;VALUE=DATE:") + r.start + "\r\n";
    if (*r.end) want += std::string("DTEND;VALUE=DATE:") + r.end + "\r\n";
    // With SUMMARY joined on, the event without an end matches only if no DTEND was written
    // between the two lines.
    want += "SUMMARY:E\r\n";
    EXPECT_NE(again.find(want), std::string::npos) << r.start << " in " << again;
  }
}

// A fold may cut a UTF-8 character in two: the line is joined before the text is decoded.
TEST(Contacts, FoldsInsideACharacter) {
  TempDir t;
  convCtx ctx;
  // The first fold parts the two bytes of one character; the second, marked by a TAB, comes after
  // two of the three bytes of the euro sign.
  t.put("f.ics",
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Caf\xC3\r\n \xA9 \xC3\xA9t\xE2\x82\r\n\t\xAC\r\n"
        "DTSTART:20240501T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(icsToCsv(ctx, t.file("f.ics"), t.file("f.csv")));
  EXPECT_EQ(readBack(t.file("f.csv"))[1][0], "Caf\xC3\xA9 \xC3\xA9t\xE2\x82\xAC");
  // The first fold cuts a character, the second falls between two whole ones.
  t.put("f.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:J\xC3\r\n \xB6rg M\xC3\xBC\r\n ller\r\nEND:VCARD\r\n");
  ASSERT_TRUE(vcfToCsv(ctx, t.file("f.vcf"), t.file("v.csv")));
  EXPECT_EQ(readBack(t.file("v.csv"))[1][0], "J\xC3\xB6rg M\xC3\xBCller");
  // Text in Windows-1252 still reads as such; UTF-16 is decoded before it is unfolded.
  t.put("w.vcf", "BEGIN:VCARD\r\nFN:J\xF6rg\r\n  M\xFCller\r\nEND:VCARD\r\n");
  ASSERT_TRUE(vcfToCsv(ctx, t.file("w.vcf"), t.file("w.csv")));
  // The fold line starts with two blanks: one marks the fold, the other is the space between the
  // names.
  EXPECT_EQ(readBack(t.file("w.csv"))[1][0], "J\xC3\xB6rg M\xC3\xBCller");
  // The little-endian UTF-16 mark. Each ASCII character below is followed by a zero byte to make a
  // 16-bit unit.
  std::string u16 = "\xFF\xFE";
  for (char c : std::string("BEGIN:VCARD\r\nFN:Ab\r\n cd\r\nEND:VCARD\r\n")) u16 += c, u16 += '\0';
  t.put("u.vcf", u16);
  ASSERT_TRUE(vcfToCsv(ctx, t.file("u.vcf"), t.file("u.csv")));
  // The fold can be seen only once the text is decoded: in the raw bytes a zero follows each line
  // feed, so no line would start with the blank.
  EXPECT_EQ(readBack(t.file("u.csv"))[1][0], "Abcd");
}

// Quoted-printable values as vCard 2.1 and older calendars write them: soft line breaks ("=" at a
// line's end) join the next line, a CHARSET parameter names the bytes, and every property of an
// event is decoded like a card's.
TEST(Contacts, QuotedPrintableValues) {
  TempDir t;
  convCtx ctx;
  using toCsv = Status (*)(convCtx&, const std::string&, const std::string&);
  struct Case {
    const char* name;
    std::string text;
    // The converter to run, so a card and an event go through the same checks.
    toCsv run;
    // Lists just the columns that matter, so the other cells are not compared.
    std::vector<std::pair<size_t, std::string>> cells;  // column, text
  } cases[] = {
      {"q.vcf",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Z=C3=\r\n=BCrich =\r\nOffice\r\n"
       "ADR;HOME;CHARSET=ISO-8859-1;QUOTED-PRINTABLE:;;Stra=DFe 1;Z=FC=\r\nrich;;8000;CH\r\n"
       "NOTE;ENCODING=QUOTED-PRINTABLE:a=3Db=\r\n\r\nTEL:1\r\nEND:VCARD\r\n",
       vcfToCsv,
       // The soft break before an empty line takes that line; the next property stands.
       {{0, "Z\xC3\xBCrich Office"}, {11, "Stra\xC3\x9F" "e 1, Z\xC3\xBCrich, 8000, CH"}, {14, "a=b"}, {5, "1"}}},
      {"q.ics",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Z=C3=BCrich =\r\nmeeting\r\n"
       "LOCATION;ENCODING=QUOTED-PRINTABLE:Caf=C3=A9\r\nDTSTART:20240501T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       icsToCsv, {{0, "Z\xC3\xBCrich meeting"}, {4, "Caf\xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    t.put(c.name, c.text);
    ASSERT_TRUE(c.run(ctx, t.file(c.name), t.file(c.name) + ".csv")) << c.name;
    auto rows = readBack(t.file(c.name) + ".csv");
    // One header and one record: the joined lines did not split the card or the event.
    ASSERT_EQ(rows.size(), 2u) << c.name;
    // at() throws on a row that is too short instead of reading past its end.
    for (const auto& [col, want] : c.cells) EXPECT_EQ(rows[1].at(col), want) << c.name << " column " << col;
  }
  // FC is not UTF-8 on its own; the named character set makes it one character, two bytes long in
  // the result.
  EXPECT_EQ(decodeQP("Z=FCrich", "CHARSET=ISO-8859-1"), "Z\xC3\xBCrich");
  EXPECT_EQ(decodeQP("Z=FCrich", "CHARSET=NO-SUCH-SET"), "Z\xC3\xBCrich");  // guessed as before
}

// Calendars as Google, Thunderbird and Outlook export them: reminders inside the events, time zones
// named by id and, in Outlook's, by a quoted display name holding a colon. Each event keeps its own
// summary, description and place, and the table goes back to a calendar that icalendar reads with
// the same events.
TEST(Contacts, CalendarsExportedWithRemindersAndQuotedZones) {
  // The time zone block has a DTSTART outside any event, which must be ignored. The first alarm
  // has a SUMMARY and a DESCRIPTION that must not replace the event's. The continued description
  // starts with two blanks, one of them the space between the words. The long weekend ends on the
  // 22nd as stored, so on the 21st in the table.
  const std::string google = R"(BEGIN:VCALENDAR
PRODID:-//Google Inc//Google Calendar 70.9054//EN
VERSION:2.0
CALSCALE:GREGORIAN
METHOD:PUBLISH
X-WR-CALNAME:Work
X-WR-TIMEZONE:America/Sao_Paulo
BEGIN:VTIMEZONE
TZID:America/Sao_Paulo
X-LIC-LOCATION:America/Sao_Paulo
BEGIN:STANDARD
TZOFFSETFROM:-0300
TZOFFSETTO:-0300
TZNAME:-03
DTSTART:19700101T000000
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
DTSTART;TZID=America/Sao_Paulo:20170511T133000
DTEND;TZID=America/Sao_Paulo:20170511T143000
DTSTAMP:20170601T120000Z
UID:3k5b2s0t8g1n6d7q9r4m2p1c0a@google.com
CREATED:20170502T181512Z
DESCRIPTION:Quarterly numbers first\, then the plans for the second half of
  the year.
LAST-MODIFIED:20170502T181512Z
LOCATION:Sala 3\, Av. Paulista 1000\, São Paulo
SEQUENCE:0
STATUS:CONFIRMED
SUMMARY:Budget review
TRANSP:OPAQUE
BEGIN:VALARM
ACTION:EMAIL
DESCRIPTION:This is an event reminder
SUMMARY:Alarm notification
ATTENDEE:mailto:someone@example.com
TRIGGER:-P0DT0H30M0S
END:VALARM
BEGIN:VALARM
ACTION:DISPLAY
DESCRIPTION:This is an event reminder
TRIGGER:-P0DT0H10M0S
END:VALARM
END:VEVENT
BEGIN:VEVENT
DTSTART;VALUE=DATE:20170520
DTEND;VALUE=DATE:20170522
DTSTAMP:20170601T120000Z
UID:7h2k9d1s5f3g8j4l6m0n2b4v6c@google.com
SUMMARY:Long weekend
BEGIN:VALARM
ACTION:DISPLAY
DESCRIPTION:This is an event reminder
TRIGGER:-P1D
END:VALARM
END:VEVENT
END:VCALENDAR
)";
  // The zone has two inner components, each with a DTSTART. The second event has no place and no
  // description, while its alarm has a description: the event's cells must stay empty.
  const std::string thunderbird = R"(BEGIN:VCALENDAR
PRODID:-//Mozilla.org/NONSGML Mozilla Calendar V1.1//EN
VERSION:2.0
BEGIN:VTIMEZONE
TZID:Europe/Berlin
BEGIN:DAYLIGHT
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
TZNAME:CEST
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
TZNAME:CET
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
CREATED:20170503T101010Z
LAST-MODIFIED:20170503T101125Z
DTSTAMP:20170503T101125Z
UID:0f8c7a9e-1b2d-4c3e-9f10-123456789abc
SUMMARY:Zahnarzt
DTSTART;TZID=Europe/Berlin:20170511T133000
DTEND;TZID=Europe/Berlin:20170511T140000
LOCATION:Praxis Dr. Müller
DESCRIPTION:Versichertenkarte mitbringen
TRANSP:OPAQUE
X-MOZ-SEND-INVITATIONS:FALSE
BEGIN:VALARM
ACTION:DISPLAY
TRIGGER;VALUE=DURATION:-PT15M
DESCRIPTION:Default Mozilla Description
END:VALARM
END:VEVENT
BEGIN:VEVENT
CREATED:20170503T101200Z
DTSTAMP:20170503T101200Z
UID:5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9
SUMMARY:Call Anna
DTSTART;TZID=Europe/Berlin:20170512T090000
DTEND;TZID=Europe/Berlin:20170512T091500
BEGIN:VALARM
ACTION:DISPLAY
TRIGGER;VALUE=DURATION:-PT5M
DESCRIPTION:Default Mozilla Description
END:VALARM
END:VEVENT
END:VCALENDAR
)";
  // The zone id is quoted and holds a colon, so the value starts after a later one. DTEND comes
  // before DTSTART. The "\n" in the description is two characters, since this is a raw string. The
  // folded UID and X-ALT-DESC lines must be joined without disturbing the properties around them.
  const std::string outlook = R"(BEGIN:VCALENDAR
PRODID:-//Microsoft Corporation//Outlook 16.0 MIMEDIR//EN
VERSION:2.0
METHOD:PUBLISH
X-MS-OLK-FORCEINSPECTOROPEN:TRUE
BEGIN:VTIMEZONE
TZID:(UTC-03:00) Brasília
BEGIN:STANDARD
DTSTART:16010101T000000
TZOFFSETFROM:-0300
TZOFFSETTO:-0300
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
CLASS:PUBLIC
CREATED:20170502T140000Z
DESCRIPTION:Agenda:\n1. Números\n2. Planos\n
DTEND;TZID="(UTC-03:00) Brasília":20170511T143000
DTSTAMP:20170502T140000Z
DTSTART;TZID="(UTC-03:00) Brasília":20170511T133000
LAST-MODIFIED:20170502T140000Z
LOCATION:Sala 4\; Bloco B
PRIORITY:5
SEQUENCE:0
SUMMARY;LANGUAGE=pt-br:Reunião de orçamento
TRANSP:OPAQUE
UID:040000008200E00074C5B7101A82E00800000000D0B2C3E4F5A6D201000000000000000
 010000000A1B2C3D4E5F60718293A4B5C6D7E8F90
X-ALT-DESC;FMTTYPE=text/html:<html><body><p class="x">Agenda: 1. Números</p
 ></body></html>
X-MICROSOFT-CDO-BUSYSTATUS:BUSY
X-MICROSOFT-CDO-IMPORTANCE:1
BEGIN:VALARM
TRIGGER:-PT15M
ACTION:DISPLAY
DESCRIPTION:Reminder
END:VALARM
END:VEVENT
END:VCALENDAR
)";
  using row = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string ics;
    std::vector<row> events;  // the CSV rows after the header
  } cases[] = {
      {"google.ics", google,
       {{"Budget review", "2017-05-11 13:30:00", "2017-05-11 14:30:00", "", "Sala 3, Av. Paulista 1000, S\xC3\xA3o Paulo",
         "Quarterly numbers first, then the plans for the second half of the year."},
        {"Long weekend", "2017-05-20", "2017-05-21", "yes", "", ""}}},
      {"thunderbird.ics", thunderbird,
       {{"Zahnarzt", "2017-05-11 13:30:00", "2017-05-11 14:00:00", "", "Praxis Dr. M\xC3\xBCller", "Versichertenkarte mitbringen"},
        {"Call Anna", "2017-05-12 09:00:00", "2017-05-12 09:15:00", "", "", ""}}},
      {"outlook.ics", outlook,
       {{"Reuni\xC3\xA3o de or\xC3\xA7" "amento", "2017-05-11 13:30:00", "2017-05-11 14:30:00", "", "Sala 4; Bloco B",
         "Agenda:\n1. N\xC3\xBAmeros\n2. Planos\n"}}},
  };
  TempDir t;
  convCtx ctx;
  // Every program here writes CR LF.
  for (const Case& c : cases) t.put(c.name, replaceAll(c.ics, "\n", "\r\n"));
  for (const Case& c : cases) {
    // Adds the calendar's name to the messages of the checks below.
    SCOPED_TRACE(c.name);
    // The second file is the calendar made from the table; the Python part compares it with the
    // source.
    const std::string csv = t.file(c.name) + ".csv", back = t.file(c.name) + ".back.ics";
    ASSERT_TRUE(icsToCsv(ctx, t.file(c.name), csv));
    auto rows = readBack(csv);
    // An exact count also shows that the time zone blocks give no rows.
    ASSERT_EQ(rows.size(), c.events.size() + 1);
    for (size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(rows[i + 1], c.events[i]) << i;
    ASSERT_TRUE(csvToIcs(ctx, csv, back));
  }

  if (!havePython("icalendar")) GTEST_SKIP() << "python3-icalendar is missing";
  // icalendar's reading of both calendars: each event's summary, place, description (trimmed, as a
  // table cell holds it) and wall-clock times.
  const char* kEvents = R"(
import sys, icalendar
def t(e, k):
    if k not in e: return None
    v = e[k].dt
    return v.strftime('%Y-%m-%d %H:%M:%S') if hasattr(v, 'hour') else v.isoformat()
for path in sys.argv[1:]:
    cal = icalendar.Calendar.from_ical(open(path, 'rb').read())
    for e in cal.walk('VEVENT'):
        print(repr((str(e.get('SUMMARY')), t(e, 'DTSTART'), t(e, 'DTEND'), str(e.get('LOCATION', '')),
                    str(e.get('DESCRIPTION', '')).strip())))
    print('--')
)";
  for (const Case& c : cases) {
    // Calls runProcess itself because the python helper passes a single file, and here both
    // calendars go in.
    auto r = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", kEvents, t.file(c.name), t.file(c.name) + ".back.ics"}});
    ASSERT_TRUE(r && r->status == 0) << c.name << ": " << (r ? r->errTail : r.error().text());
    auto halves = split(r->out, "--\n");
    // Both parts end in the separator, so the split may give an empty piece after them; two or
    // more is right.
    ASSERT_GE(halves.size(), 2u) << r->out;
    // Without this, two calendars read as empty would pass as equal.
    EXPECT_FALSE(halves[0].empty()) << c.name;
    EXPECT_EQ(halves[1], halves[0]) << c.name;
  }
}

TEST(Contacts, IcalendarEvents) {
  TempDir t;
  convCtx ctx;
  // Lines end in LF alone here. The second event opens with "vevent" in lower case and never
  // closes.
  t.put("a.ics",
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:One\nDTSTART:20240501T090000Z\nBEGIN:VALARM\nDESCRIPTION:alarm\n"
        "END:VALARM\nEND:VEVENT\nBEGIN:vevent\nSUMMARY:cut off\n");
  ASSERT_TRUE(icsToCsv(ctx, t.file("a.ics"), t.file("a.csv")));
  auto rows = readBack(t.file("a.csv"));
  // The header and the closed event; the one that is cut off gives no row.
  ASSERT_EQ(rows.size(), 2u);
  // The alarm's description is the alarm's, not the event's.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"One", "2024-05-01 09:00:00", "", "", "", ""}));
  // A valid frame with nothing in it is an error rather than a table with just a header.
  t.put("none.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
  EXPECT_EQ(icsToCsv(ctx, t.file("none.ics"), t.file("n.csv")).error().text(), "no events found");
}

}  // namespace
}  // namespace mq
