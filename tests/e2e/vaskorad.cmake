# end-to-end tests of vaskorad
