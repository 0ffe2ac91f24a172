// Fired when notifications were read, so the unread count in the header reloads at once.
export const NOTIFICATIONS_CHANGED = "ordvena:notifications";
