// tmplor runs text/template with the delimiters "[[" and "]]" over a corpus of templates
// and data, and prints what each row renders, or the class of its error, as JSON.
//
// Usage: tmplor corpus.json
//
// Data conventions (JSON objects with one marker key):
//
//	{"@object": {"Name": v, ...}}       a struct with those exported fields
//	{"@box": v}                         a pointer to v; {"@box": null} a nil pointer
//	{"@dec": "1.50"}                    a decimal (prints its text)
//	{"@enum": "PaymentType", "value": 1} an enumeration value
//	{"@ldt": "..."}, {"@date": "..."}, {"@instant": "..."}  time values (print their text)
//
// Integral JSON numbers become int64; other numbers become decimals.
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"reflect"
	"sort"
	"strconv"
	"strings"
	"text/template"
)

type Dec struct{ s string }

func (d Dec) String() string { return d.s }

type LocalDateTime struct{ s string }

func (t LocalDateTime) String() string { return t.s }

type LocalDate struct{ s string }

func (t LocalDate) String() string { return t.s }

type Instant struct{ s string }

func (t Instant) String() string { return t.s }

func name(names []string, v int64) string {
	if v >= 0 && v < int64(len(names)) {
		return names[v]
	}
	return strconv.FormatInt(v, 10)
}

var (
	invoiceTypes     = []string{"Normal", "Proforma", "Copy", "Training", "Advance"}
	transactionTypes = []string{"Sale", "Refund"}
	paymentTypes     = []string{"Other", "Cash", "Card", "Check", "WireTransfer", "Voucher", "MobileMoney"}
)

type InvoiceType int64

func (e InvoiceType) String() string { return name(invoiceTypes, int64(e)) }
func (e InvoiceType) Name() string   { return e.String() }

type TransactionType int64

func (e TransactionType) String() string { return name(transactionTypes, int64(e)) }
func (e TransactionType) Name() string   { return e.String() }

type PaymentType int64

func (e PaymentType) String() string { return name(paymentTypes, int64(e)) }
func (e PaymentType) Name() string   { return e.String() }

func convert(v interface{}) interface{} {
	switch x := v.(type) {
	case json.Number:
		s := string(x)
		if !strings.ContainsAny(s, ".eE") {
			if i, err := strconv.ParseInt(s, 10, 64); err == nil {
				return i
			}
		}
		return Dec{s}
	case []interface{}:
		out := make([]interface{}, len(x))
		for i, e := range x {
			out[i] = convert(e)
		}
		return out
	case map[string]interface{}:
		if inner, ok := x["@object"]; ok {
			fields := inner.(map[string]interface{})
			keys := make([]string, 0, len(fields))
			for k := range fields {
				keys = append(keys, k)
			}
			sort.Strings(keys)
			var sf []reflect.StructField
			for _, k := range keys {
				sf = append(sf, reflect.StructField{Name: k, Type: reflect.TypeOf((*interface{})(nil)).Elem()})
			}
			st := reflect.New(reflect.StructOf(sf)).Elem()
			for i, k := range keys {
				if c := convert(fields[k]); c != nil {
					st.Field(i).Set(reflect.ValueOf(c))
				}
			}
			return st.Interface()
		}
		if inner, ok := x["@box"]; ok {
			c := convert(inner)
			if c == nil {
				return (*string)(nil)
			}
			p := reflect.New(reflect.TypeOf(c))
			p.Elem().Set(reflect.ValueOf(c))
			return p.Interface()
		}
		if s, ok := x["@dec"]; ok {
			return Dec{s.(string)}
		}
		if s, ok := x["@ldt"]; ok {
			return LocalDateTime{s.(string)}
		}
		if s, ok := x["@date"]; ok {
			return LocalDate{s.(string)}
		}
		if s, ok := x["@instant"]; ok {
			return Instant{s.(string)}
		}
		if e, ok := x["@enum"]; ok {
			n, _ := strconv.ParseInt(string(x["value"].(json.Number)), 10, 64)
			switch e.(string) {
			case "InvoiceType":
				return InvoiceType(n)
			case "TransactionType":
				return TransactionType(n)
			case "PaymentType":
				return PaymentType(n)
			}
			panic("unknown enumeration " + e.(string))
		}
		out := make(map[string]interface{}, len(x))
		for k, e := range x {
			out[k] = convert(e)
		}
		return out
	}
	return v
}

var funcs = template.FuncMap{
	"fail":  func(msg string) (string, error) { return "", errors.New(msg) },
	"boom":  func() string { panic("boom") },
	"upper": strings.ToUpper,
	"list":  func(args ...interface{}) []interface{} { return args },
	"echo":  func(v interface{}) interface{} { return v },
}

type row struct {
	Name     string          `json:"name"`
	Template string          `json:"template"`
	Data     json.RawMessage `json:"data"`
}

type result struct {
	Name string `json:"name"`
	Out  string `json:"out"`
	Err  string `json:"err"`
	Msg  string `json:"msg,omitempty"`
}

func run(r row) (res result) {
	res.Name = r.Name
	var data interface{}
	if len(r.Data) > 0 {
		d := json.NewDecoder(bytes.NewReader(r.Data))
		d.UseNumber()
		if err := d.Decode(&data); err != nil {
			res.Err, res.Msg = "data", err.Error()
			return
		}
		data = convert(data)
	}
	t, err := template.New(r.Name).Delims("[[", "]]").Funcs(funcs).Parse(r.Template)
	if err != nil {
		res.Err, res.Msg = "parse", err.Error()
		return
	}
	var out bytes.Buffer
	if err := t.Execute(&out, data); err != nil {
		res.Err, res.Msg = "exec", err.Error()
		return
	}
	res.Out = out.String()
	return
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: tmplor corpus.json")
		os.Exit(2)
	}
	raw, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var rows []row
	if err := json.Unmarshal(raw, &rows); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	results := make([]result, 0, len(rows))
	for _, r := range rows {
		results = append(results, run(r))
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	enc.SetIndent("", " ")
	if err := enc.Encode(results); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
