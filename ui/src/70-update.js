// The update screens: the check for a new version at start-up and the announcement after
// an update. Nothing yet.

function announceUpdate() {}

function checkForUpdate() {}
