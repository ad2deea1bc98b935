// Terminal page of the remote host. Attaching to terminals from a browser is
// not available yet; the page says so instead of showing an empty list.
(function () {
  var status = document.getElementById("remoteStatus");
  if (status) status.textContent = "The remote terminal page is not available yet.";
})();
