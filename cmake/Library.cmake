# The plug-in library: host/ and job/. Filled in below.
