/* What the desktop tests read and press through the accessibility bus, as a screen reader does: one JSON line on
 * standard output per call.
 *
 *   desktop-a11y-probe tree APPLICATION          the application's accessible tree: each node as
 *                                                {"role":…,"name":…,"enabled":…,"showing":…,"children":[…]}
 *   desktop-a11y-probe press APPLICATION ROLE NAME   the first node with that role name and name does its first
 *                                                action (a button's "Press"): {"ok":true} or {"error":…}
 *
 * The bus is the accessibility bus of the session that DBUS_SESSION_BUS_ADDRESS names. */

#include <atspi/atspi.h>
#include <stdio.h>
#include <string.h>

/* Finds one application by name on the accessibility bus, then either walks its whole tree to
   print it or searches the tree for one node and runs that node's first action. main checks the
   arguments, takes the application from findApplication and hands it to printNode or findNode,
   which both recurse depth first through the children. Accessible objects are reference counted:
   whoever obtains one releases it, and the two find functions pass a reference on to their caller.
   The exit status is 0 for success, 1 when an error was answered as JSON, and 2 for wrong usage. */
static void printString(const char* text) {
    putchar('"');
    for (const unsigned char* c = (const unsigned char*)(text != NULL ? text : ""); *c != 0; ++c) {
        if (*c == '"' || *c == '\\')
            printf("\\%c", *c);
        else if (*c < 0x20)
            printf("\\u%04x", *c);
        else
            putchar(*c);
    }
    putchar('"');
}

static void printNode(AtspiAccessible* node, int depth) {
    gchar* name = atspi_accessible_get_name(node, NULL);
    gchar* role = atspi_accessible_get_role_name(node, NULL);
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    /* Without a state set both flags are reported as false. */
    const gboolean enabled = states != NULL && atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
    const gboolean showing = states != NULL && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    printf("{\"role\":");
    printString(role);
    printf(",\"name\":");
    printString(name);
    printf(",\"enabled\":%s,\"showing\":%s,\"children\":[", enabled ? "true" : "false", showing ? "true" : "false");
    g_free(name);
    g_free(role);
    if (states != NULL)
        g_object_unref(states);
    /* The root has depth 0, so a node at depth 40 is still printed but with an empty children
       list. This bounds the recursion even if the tree of another program loops back on itself. */
    const gint count = depth < 40 ? atspi_accessible_get_child_count(node, NULL) : 0;
    for (gint index = 0; index < count; ++index) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, index, NULL);
        if (child == NULL)
            continue;
        if (index > 0)
            putchar(',');
        printNode(child, depth + 1);
        g_object_unref(child);
    }
    printf("]}");
}

/* Gives the first application with exactly this name, or NULL. The match keeps its reference for
   the caller, while each one passed over is released at once. */
static AtspiAccessible* findApplication(const char* wanted) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const gint count = atspi_accessible_get_child_count(desktop, NULL);
    AtspiAccessible* found = NULL;
    for (gint index = 0; index < count && found == NULL; ++index) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, index, NULL);
        if (application == NULL)
            continue;
        gchar* name = atspi_accessible_get_name(application, NULL);
        if (name != NULL && strcmp(name, wanted) == 0)
            found = application;
        else
            g_object_unref(application);
        g_free(name);
    }
    g_object_unref(desktop);
    return found;
}

/* Tests the node itself before its children, so the first match in document order wins, with the
   same depth limit as printNode. The result carries its own reference, which the caller must
   release. */
static AtspiAccessible* findNode(AtspiAccessible* node, const char* role, const char* name, int depth) {
    gchar* nodeName = atspi_accessible_get_name(node, NULL);
    gchar* nodeRole = atspi_accessible_get_role_name(node, NULL);
    const int matches = nodeName != NULL && nodeRole != NULL && strcmp(nodeName, name) == 0 && strcmp(nodeRole, role) == 0;
    g_free(nodeName);
    g_free(nodeRole);
    if (matches)
        return g_object_ref(node);
    const gint count = depth < 40 ? atspi_accessible_get_child_count(node, NULL) : 0;
    for (gint index = 0; index < count; ++index) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, index, NULL);
        if (child == NULL)
            continue;
        AtspiAccessible* found = findNode(child, role, name, depth + 1);
        /* The child can go even when it is the match, because the recursive call took a separate
           reference for its result. */
        g_object_unref(child);
        if (found != NULL)
            return found;
    }
    return NULL;
}

/* The returned 1 serves as the exit status, so main can return it directly or keep it until its
   cleanup is done. */
static int answerError(const char* message) {
    printf("{\"error\":");
    printString(message);
    printf("}\n");
    return 1;
}

int main(int argc, char** argv) {
    /* The count is tested first so that argv[1] and argv[2] exist when read; press needs exactly
       its three operands. */
    if (argc < 3 || (strcmp(argv[1], "tree") != 0 && strcmp(argv[1], "press") != 0) ||
        (strcmp(argv[1], "press") == 0 && argc != 5)) {
        fprintf(stderr, "usage: desktop-a11y-probe tree APPLICATION | press APPLICATION ROLE NAME\n");
        return 2;
    }
    if (atspi_init() < 0)
        return answerError("no accessibility bus");
    AtspiAccessible* application = findApplication(argv[2]);
    if (application == NULL)
        return answerError("no such application on the accessibility bus");
    int status = 0;
    if (strcmp(argv[1], "tree") == 0) {
        printNode(application, 0);
        putchar('\n');
    } else {
        AtspiAccessible* node = findNode(application, argv[3], argv[4], 0);
        AtspiAction* action = node != NULL ? atspi_accessible_get_action_iface(node) : NULL;
        GError* error = NULL;
        /* The tests run from missing node to missing action to failed action, so each answer names
           the first thing that went wrong. Only action 0 is ever run. */
        if (node == NULL)
            status = answerError("no such node");
        else if (action == NULL || atspi_action_get_n_actions(action, NULL) < 1)
            status = answerError("the node has no action");
        else if (!atspi_action_do_action(action, 0, &error))
            status = answerError(error != NULL ? error->message : "the action failed");
        else
            printf("{\"ok\":true}\n");
        /* Freed only now, since the answer above prints the message it holds. */
        if (error != NULL)
            g_error_free(error);
        if (action != NULL)
            g_object_unref(action);
        if (node != NULL)
            g_object_unref(node);
    }
    g_object_unref(application);
    fflush(stdout);
    return status;
}
