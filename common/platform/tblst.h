// Table lists: list-valued settings such as dtu_clientmode, rows each ended
// by ';', fields separated by ','.
#pragma once

struct tblst_item {
    tblst_item* next;
    tblst_item* prev;
    char* text;  // heap copy of one row; callers may free and replace it
};

// head->next/prev first point to head itself.  Appends one node per row of
// text; returns the number of rows added, -1 on allocation failure.
int tblst_item_alloc(tblst_item* head, const char* text);
// Splits row in place at ',' into at most max field pointers; the count.
int tblst_item_fields(char* row, char** fields, int max);
// Writes the rows back to the persistent key as a table list; 0 or -1.
int tblst_item_setnvram(tblst_item* head, const char* key);
// Frees every node and its text; head is empty again.
void tblst_item_free(tblst_item* head);
